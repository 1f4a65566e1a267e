/*
 * Builds the connection URLs, file paths and host checks for a database record, on top of small
 * per-engine tables for label, port, symbol and data folder. Both public URL methods go through
 * connectionURL, which differs between them only in whether the password is masked, so the real
 * and the displayed form cannot drift apart. Names, users and passwords pass through
 * percent-encoding helpers on the way, while a SQLite record takes its URL from sqliteFileURL. The
 * record itself is not changed here: settled works on a copy. The host check is separate, and
 * connectionURL does not call it.
 */
#include "Models/QMDatabase.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"

#include <arpa/inet.h>

namespace fs = std::filesystem;

namespace qm {

std::string_view displayName(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return "PostgreSQL";
        case QMDatabaseType::mysql: return "MySQL";
        case QMDatabaseType::sqlite: return "SQLite";
        case QMDatabaseType::redis: return "Redis";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can warn when a new engine is added and left out here.
    return {};
}

std::int64_t defaultPort(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return 5432;
        case QMDatabaseType::mysql: return 3306;
        case QMDatabaseType::sqlite: return 0;
        case QMDatabaseType::redis: return 6379;
    }
    return 0;
}

std::string_view systemImage(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return "elephant";
        case QMDatabaseType::mysql: return "dolphin";
        case QMDatabaseType::sqlite: return "doc";
        case QMDatabaseType::redis: return "bolt.horizontal";
    }
    return {};
}

fs::path dataDirectory(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return QMSupportDirectory::appending("postgresql/data");
        case QMDatabaseType::mysql: return QMSupportDirectory::appending("mysql/data");
        case QMDatabaseType::sqlite: return QMSupportDirectory::appending("sqlite");
        case QMDatabaseType::redis: return QMSupportDirectory::appending("redis");
    }
    return QMSupportDirectory::url();
}

}  // namespace qm

// The default port is looked up only when no port is given: an absent port with mysql gives 3306,
// while an explicit 0 stays 0.
QMDatabase::QMDatabase(QMUUID id_, std::string name_, QMDatabaseType type_, std::optional<std::int64_t> port_,
                       QMDatabaseStatus status_, std::string host_, std::optional<std::string> username_,
                       std::optional<std::string> password_, std::optional<std::string> databaseName_)
    : id(id_),
      name(std::move(name_)),
      type(type_),
      port(port_.value_or(qm::defaultPort(type_))),
      status(status_),
      host(std::move(host_)),
      username(std::move(username_)),
      password(std::move(password_)),
      databaseName(std::move(databaseName_)) {}

// From `error`, a change to stopped, starting or stopping returns the record unchanged, message
// included; only running gets through. From the other states the new status is taken as it is and
// errorMessage is left alone.
QMDatabase QMDatabase::settled(QMDatabaseStatus newStatus) const {
    QMDatabase copy = *this;
    if (status != QMDatabaseStatus::error) {
        copy.status = newStatus;
    } else if (newStatus == QMDatabaseStatus::running) {
        copy.status = QMDatabaseStatus::running;
        copy.errorMessage.reset();
    }
    return copy;
}

// User names, hosts and database names are percent-encoded except for letters,
// digits and the unreserved marks, so that a name holding "@", "/", ":" or a
// space cannot change where the URL points. Ordinary names are unchanged.
static std::string encodeSegment(const std::string& text) {
    return qm::text::percentEncodeExceptAlphanumerics(text, "-._~");
}

static std::string encodeHost(const std::string& host) {
    // An IP literal in brackets ("[::1]") is already in URL form.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host;
    return encodeSegment(host);
}

// A password as a URL carries it, or bullets in its place.
static std::string passwordSegment(const std::string& password, bool mask) {
    // The number of bullets is fixed, so the displayed text does not reveal the password's length.
    if (mask) return "\u2022\u2022\u2022\u2022\u2022\u2022";
    // Stricter than encodeSegment: no marks are exempted here, so "@" in a password becomes "%40"
    // and cannot end the user part early.
    return qm::text::percentEncodeExceptAlphanumerics(password);
}

std::string QMDatabase::userInfo(const std::string& defaultUser, bool mask) const {
    std::string user = encodeSegment(username.value_or(defaultUser));
    if (password && !password->empty()) return user + ":" + passwordSegment(*password, mask);
    return user;
}

std::string QMDatabase::connectionURL(bool maskPassword) const {
    // The name inside the engine wins over the display name. Only the PostgreSQL and MySQL URLs
    // use it.
    const std::string database = encodeSegment(databaseName.value_or(name));
    const std::string hostPort = encodeHost(host) + ":" + std::to_string(port);
    switch (type) {
        case QMDatabaseType::postgresql:
            return "postgresql://" + userInfo("postgres", maskPassword) + "@" + hostPort + "/" + database;
        case QMDatabaseType::mysql:
            return "mysql://" + userInfo("root", maskPassword) + "@" + hostPort + "/" + database;
        case QMDatabaseType::redis:
            // Redis's default login, which takes the record's password, named:
            // Redis's own client sends an empty user name as one.
            if (password && !password->empty())
                return "redis://default:" + passwordSegment(*password, maskPassword) + "@" + hostPort;
            return "redis://" + hostPort;
        case QMDatabaseType::sqlite:
            return "sqlite://" + sqliteFileURL().value_or(fs::path()).string();
    }
    return {};
}

std::string QMDatabase::connectionString() const { return connectionURL(false); }

std::string QMDatabase::displayConnectionString() const { return connectionURL(true); }

std::optional<fs::path> QMDatabase::sqliteFileURL(const std::optional<fs::path>& projectDirectory) const {
    if (type != QMDatabaseType::sqlite) return std::nullopt;
    const std::string& stem = databaseName ? *databaseName : name;
    if (!stem.empty() && stem.front() == '/') return fs::path(stem);
    const std::string file = stem + ".sqlite";
    // Order is priority: the project's file is tried before the shared one. The state folder's
    // path must stay last, since it is also the answer when neither file exists.
    std::vector<fs::path> candidates;
    if (projectDirectory) candidates.push_back(*projectDirectory / file);
    candidates.push_back(qm::dataDirectory(QMDatabaseType::sqlite) / file);
    for (const auto& c : candidates) {
        // The error_code overload keeps exists() from throwing; a path that cannot be examined
        // counts as missing and the search moves on.
        std::error_code ec;
        if (fs::exists(c, ec)) return c;
    }
    return candidates.back();
}

bool QMDatabase::isValidHost(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        in6_addr address{};
        return ::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &address) == 1;
    }
    in_addr v4{};
    in6_addr v6{};
    // Bare literals are tried before the label rules, because the colons of "::1" would be refused
    // there.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
    // The trailing dot is dropped before the length check, so 253 characters plus the dot still
    // pass. A lone "." becomes empty and is refused.
    if (text.back() == '.') text.pop_back();
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    // The bound includes text.size() so that an empty last label is seen: "a.." has become "a.",
    // start reaches 2, and the empty label there is refused. For "a.b" start goes 0, 2, 4 and the
    // loop ends.
    while (start <= text.size()) {
        auto end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        const auto label = std::string_view(text).substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_';
            if (!kept) return false;
        }
        start = end + 1;
    }
    return true;
}

bool QMDatabase::hasUsableHost() const { return type == QMDatabaseType::sqlite || isValidHost(host); }
