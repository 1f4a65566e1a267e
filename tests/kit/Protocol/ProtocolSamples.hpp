#pragma once

// Small records with fixed ids and dates for the message fixtures. Payload
// records are spliced into golden texts by their own JSON form, so that these
// fixtures pin the shape of the messages, not of the records.

#include "Core/Json.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMDomain.hpp"
#include "Models/Env/QMEnvironmentVariable.hpp"
#include "Models/QMLogEntry.hpp"
#include "Models/QMMailMessage.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Protocol/QMFullStatus.hpp"
#include "Protocol/QMHealthReport.hpp"

#include <string>

namespace qmtest::samples {

inline const QMUUID projectID = *QMUUID::parse("11111111-1111-1111-1111-111111111111");
inline const QMUUID databaseID = *QMUUID::parse("22222222-2222-2222-2222-222222222222");
inline const QMUUID mailID = *QMUUID::parse("33333333-3333-3333-3333-333333333333");
inline const QMUUID otherID = *QMUUID::parse("44444444-4444-4444-4444-444444444444");
inline const std::string projectText = "11111111-1111-1111-1111-111111111111";
inline const std::string databaseText = "22222222-2222-2222-2222-222222222222";
inline const std::string mailText = "33333333-3333-3333-3333-333333333333";
inline const std::string otherText = "44444444-4444-4444-4444-444444444444";

// 2025-01-01T00:00:00Z, 757382400 seconds after the socket's reference date.
inline const QMDate newYear2025 = *qm::date::parseISO8601("2025-01-01T00:00:00Z");

inline QMProject project() {
    QMProject p;
    p.id = projectID;
    p.name = "Shop";
    p.path = "/home/me/Projects/Shop/";
    p.port = 8080;
    p.databaseID = databaseID;
    p.createdAt = newYear2025;
    return p;
}

inline QMDatabase database() {
    return QMDatabase(databaseID, "shop", QMDatabaseType::postgresql, 5432, QMDatabaseStatus::running, "127.0.0.1");
}

inline QMServer server() {
    QMServer s;
    s.id = projectID;
    s.status = QMServerStatus::running;
    s.port = 8080;
    s.pid = 4242;
    s.startedAt = newYear2025;
    return s;
}

inline QMDomain domain() { return QMDomain{otherID, "shop.test", 8080, true}; }

inline QMEnvironmentVariable variable() {
    QMEnvironmentVariable v;
    v.id = otherID;
    v.key = "PORT";
    v.value = "8080";
    return v;
}

inline QMMailMessage mail(std::string body = "Hello") {
    QMMailMessage m;
    m.id = mailID;
    m.receivedAt = newYear2025;
    m.envelopeFrom = "app@shop.test";
    m.from = "Shop <app@shop.test>";
    m.to = {"me@example.com"};
    m.subject = "Welcome";
    m.textBody = body;
    m.headers = {{"Subject", "Welcome"}};
    m.raw = "Subject: Welcome\r\n\r\n" + body;
    m.sizeBytes = static_cast<std::int64_t>(m.raw.size());
    return m;
}

inline QMLogEntry logEntry() {
    QMLogEntry e;
    e.id = otherID;
    e.timestamp = newYear2025;
    e.method = QMHTTPMethod::get;
    e.path = "/hello";
    e.statusCode = 200;
    e.duration = 0.25;
    e.projectID = projectID;
    return e;
}

inline QMNetworkStatus networkStatus() {
    QMNetworkStatus n;
    n.dnsRunning = true;
    n.dnsPort = 5300;
    n.proxyRunning = true;
    n.proxyTLSRunning = true;
    n.testRoutingEnabled = true;
    return n;
}

inline QMFullStatus fullStatus() {
    QMFullStatus s;
    s.projects = {project()};
    s.databases = {database()};
    s.servers = {server()};
    s.network = networkStatus();
    s.daemonVersion = "1.23.0";
    return s;
}

// The socket text of any record.
template <class T>
std::string text(const T& value) {
    return qm::json::toSocketText(value);
}

}  // namespace qmtest::samples
