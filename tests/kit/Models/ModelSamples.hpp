#pragma once

// Sample records shared by the model tests, taken from the examples the
// records are described with: the project "shop" on port 8080 reached as
// shop.test over HTTPS, its PostgreSQL database "app", and so on.

#include "Models/QMDatabase.hpp"
#include "Models/QMDomain.hpp"
#include "Models/QMLogEntry.hpp"
#include "Models/QMMailMessage.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Models/QMToolchain.hpp"

namespace samples {

inline QMUUID uuid(const char* text) { return *QMUUID::parse(text); }
inline QMDate date(const char* iso) { return *qm::date::parseISO8601(iso); }

inline QMDomain domain() {
    return QMDomain{uuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "shop.test", 8080, true};
}

inline QMServerLaunchOptions launchOptions() {
    return QMServerLaunchOptions{QMServerLaunchOptions::BuildConfiguration::release, "staging", {"--log", "debug"}};
}

inline QMEnvironmentVariable variable() {
    QMEnvironmentVariable v;
    v.id = uuid("0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
    v.key = "DATABASE_URL";
    v.value = "postgresql://postgres@127.0.0.1:5432/app";
    v.comment = "Set by Quillmere";
    v.isEnabled = true;
    return v;
}

// Every field set.
inline QMProject fullProject() {
    QMProject p;
    p.id = uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    p.name = "Shop";
    p.path = "/home/dev/Projects/My Shop/";
    p.bookmarkData = QMData{"bookmark\x01\x02"};
    p.swiftVersion = "5.10";
    p.port = 8080;
    p.databaseID = uuid("1D3C5B7A-9E8F-4A6B-8C2D-3E4F5A6B7C8D");
    p.redisID = uuid("2E4D6C8B-0F9A-4B7C-9D3E-4F5A6B7C8D9E");
    p.domain = domain();
    p.environmentVariables = {variable()};
    p.createdAt = date("2025-03-01T09:30:00Z");
    p.lastOpenedAt = date("2025-03-02T18:05:09Z");
    p.autoStartServerAtLogin = false;
    p.launchOptions = launchOptions();
    p.restartsOnFileChange = true;
    p.publishedSubdomain = "shop";
    p.lastDeployedAt = date("2025-03-03T07:00:00Z");
    return p;
}

// Only the required fields.
inline QMProject minimalProject() {
    QMProject p;
    p.id = uuid("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
    p.name = "Blog";
    p.path = "/home/dev/Projects/blog/";
    p.port = 8081;
    p.createdAt = date("2025-03-01T09:30:00Z");
    return p;
}

inline QMServer server() {
    return QMServer{uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), QMServerStatus::running, 8080, 4242,
                    date("2025-03-01T09:30:00Z"), std::nullopt};
}

inline QMToolchain toolchain() { return QMToolchain{"default", "5.10", "/usr/bin", true}; }

inline QMDatabase database() {
    QMDatabase d(uuid("1D3C5B7A-9E8F-4A6B-8C2D-3E4F5A6B7C8D"), "app", QMDatabaseType::postgresql, std::nullopt,
                 QMDatabaseStatus::error, "127.0.0.1", "shop", "p@ss/word", "shop_dev");
    d.errorMessage = "Port 5432 is in use.";
    return d;
}

inline QMLogEntry logEntry() {
    QMLogEntry e;
    e.id = uuid("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    e.timestamp = date("2025-03-01T09:30:00Z");
    e.method = QMHTTPMethod::get;
    e.path = "/api/users?page=2";
    e.statusCode = 200;
    e.duration = 0.0125;
    e.projectID = uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    e.requestHeaders = std::map<std::string, std::string>{{"Host", "shop.test"}};
    e.responseSize = 512;
    e.source = QMLogSource::proxy;
    return e;
}

inline QMMailMessage mailMessage() {
    QMMailMessage m;
    m.id = uuid("9B2A4C6E-8D0F-4A1B-8C3D-5E7F9A1B3C5D");
    m.receivedAt = date("2025-03-01T09:30:00Z");
    m.envelopeFrom = "noreply@shop.test";
    m.from = "Shop <noreply@shop.test>";
    m.to = {"Ada Lovelace <ada@example.com>", "bob@example.com"};
    m.cc = {};
    m.subject = "Welcome";
    m.textBody = "Hello Ada";
    m.headers = {{"From", "Shop <noreply@shop.test>"}, {"Subject", "Welcome"}};
    m.attachments = {QMMailAttachment{uuid("5D7F9A1B-3C5D-4E7F-9A1B-3C5D7E9F1A2B"), "invoice.pdf", "application/pdf",
                                      QMData{"%PDF-1.4"}}};
    m.raw = "From: Shop <noreply@shop.test>\r\nSubject: Welcome\r\n\r\nHello Ada\r\n";
    m.sizeBytes = static_cast<std::int64_t>(m.raw.size());
    return m;
}

}  // namespace samples
