// Databases that come from outside (an import): a new database and a new
// login of their own, never anything the engine already holds.

#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "Core/Text/QMText.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"

#include <algorithm>
#include <stdexcept>

namespace {

// A password the statements can carry as it stands: no control characters.
bool isUsablePassword(const std::optional<std::string>& password) {
    // A missing or empty password counts as unusable too. The cast matters where char is signed:
    // bytes of UTF-8 letters would be negative there and pass for control characters.
    return password && !password->empty() &&
           std::none_of(password->begin(), password->end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
           });
}

bool isUsableLogin(QMDatabaseType type, const std::optional<std::string>& login) {
    // The length is counted in bytes, not letters. A login that is too long is refused here, not
    // cut, and the caller then makes one up.
    if (!login || login->empty() || login->size() > 63) return false;
    if (std::any_of(login->begin(), login->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return false;
    // PostgreSQL keeps names beginning with pg_ for itself.
    return !(type == QMDatabaseType::postgresql && qm::text::lowercased(*login).starts_with("pg_"));
}

}  // namespace

qm::async<QMDatabase> QMDatabaseService::provisionNew(QMDatabase database, std::vector<std::string> namesInUse) {
    return enter(provisionNewImpl(std::move(database), std::move(namesInUse)));
}

// The query must print qm-free when nobody holds the name. Empty output or an error text therefore
// reads as taken, and the caller moves on instead of touching something that exists.
qm::async<bool> QMDatabaseService::isTaken(QMDatabaseType type, std::int64_t port, std::string query) {
    const std::string secret = adminSecret();
    auto command = type == QMDatabaseType::postgresql ? qm::engines::postgresQuery(port, secret, query)
                                                      : qm::engines::mysqlQuery(port, secret, query);
    const auto output = co_await queryOutput(type, std::move(command));
    // Anything but a clear answer counts as taken.
    co_return output.find("qm-free") == std::string::npos;
}

// Every type but PostgreSQL goes to MySQL here, so the caller must have refused the others first,
// as provisionNewImpl does.
qm::async<void> QMDatabaseService::adminStatement(QMDatabaseType type, std::int64_t port, std::string statement) {
    if (type == QMDatabaseType::postgresql)
        co_await postgresStatement(port, std::move(statement));
    else
        co_await mysqlStatement(std::move(statement));
}

// Everything that can be refused or looked up comes before the first create statement, so a throw
// up to there leaves no new login or database behind.
qm::async<QMDatabase> QMDatabaseService::provisionNewImpl(QMDatabase database, std::vector<std::string> namesInUse) {
    const auto type = database.type;
    if (type != QMDatabaseType::postgresql && type != QMDatabaseType::mysql)
        throw std::invalid_argument(std::string(qm::displayName(type)) + " databases aren't made this way.");
    const std::string label(qm::displayName(type));
    const std::string wanted = database.databaseName.value_or(database.name);
    if (wanted.empty() || wanted.find('\0') != std::string::npos)
        throw std::invalid_argument("The database has no usable name.");
    if (qm::sql::isSystemDatabase(type, wanted))
        throw std::invalid_argument(wanted + " is a database " + label + " keeps for itself.");
    const bool postgres = type == QMDatabaseType::postgresql;

    const auto port = co_await readyEngineImpl(type);
    database.port = port;

    std::optional<std::string> name;
    // Tries at most 99 candidates and stops at the first free one: with the first in use and the
    // second free, the third is never asked about.
    for (int n = 1; n < 100 && !name; ++n) {
        // Cut by the engine's own measure (a login gets rights on it).
        const std::string candidate = qm::sql::numberedName(type, wanted, n);
        // Case is ignored, so a used "Shop" also rules out "shop", even where the engine would
        // keep the two apart.
        const std::string lower = qm::text::lowercased(candidate);
        const bool inUse = std::any_of(namesInUse.begin(), namesInUse.end(),
                                       [&](const std::string& used) { return qm::text::lowercased(used) == lower; });
        // The candidate can differ from the wanted name checked above, so it is checked against
        // the system names again.
        if (inUse || qm::sql::isSystemDatabase(type, candidate)) continue;
        auto query = postgres ? qm::sql::postgresDatabaseTakenQuery(candidate) : qm::sql::mysqlDatabaseTakenQuery(candidate);
        if (!co_await isTaken(type, port, std::move(query))) name = candidate;
    }
    if (!name) throw std::runtime_error("No free name was found for " + wanted + " in " + label + ".");

    std::string login;
    if (isUsableLogin(type, database.username)) {
        auto query = postgres ? qm::sql::postgresLoginTakenQuery(*database.username)
                              : qm::sql::mysqlLoginTakenQuery(*database.username);
        if (!co_await isTaken(type, port, std::move(query))) login = *database.username;
    }
    // A wished login that is unusable or already exists is never taken over; a made-up one
    // replaces it.
    if (login.empty()) {
        for (int attempt = 0; attempt < 5 && login.empty(); ++attempt) {
            const std::string candidate = "qm_" + QMEngineAdmin::randomSecret().substr(0, 12);
            auto query = postgres ? qm::sql::postgresLoginTakenQuery(candidate) : qm::sql::mysqlLoginTakenQuery(candidate);
            if (!co_await isTaken(type, port, std::move(query))) login = candidate;
        }
        if (login.empty()) throw std::runtime_error("No free login name was found in " + label + ".");
        // The given password belonged to the login that was turned down; the new login gets a
        // random one below.
        database.password.reset();
    }
    if (!isUsablePassword(database.password)) database.password = QMEngineAdmin::randomSecret();

    // Each statement fails when its login or database exists by now; what
    // was made before a failure is removed again.
    auto createLogin = postgres ? qm::sql::postgresCreateLoginSQL(login, *database.password)
                                : qm::sql::mysqlCreateLoginSQL(login, *database.password);
    // This stays outside the try: when it fails, the login may be someone else's, and the clean-up
    // would drop it.
    co_await adminStatement(type, port, std::move(createLogin));
    // Set only once the create succeeded. If the name was taken meanwhile, dropping it would
    // delete a database not made here.
    bool madeDatabase = false;
    // A catch block can't co_await, so the exception is kept and the clean-up runs after it.
    std::exception_ptr failure;
    try {
        auto createDatabase =
            postgres ? qm::sql::postgresCreateNewDatabaseSQL(*name, login) : qm::sql::mysqlCreateNewDatabaseSQL(*name);
        co_await adminStatement(type, port, std::move(createDatabase));
        madeDatabase = true;
        if (!postgres) {
            auto grant = qm::sql::mysqlGrantDatabaseSQL(*name, login);
            co_await adminStatement(type, port, std::move(grant));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The database goes before the login, as PostgreSQL won't drop a login that still owns
        // one. Each drop has its own try, so a failed one neither skips the next nor hides the
        // first error.
        if (madeDatabase) {
            try {
                auto drop = postgres ? qm::sql::postgresDropDatabaseSQL(*name) : qm::sql::mysqlDropDatabaseSQL(*name);
                co_await adminStatement(type, port, std::move(drop));
            } catch (const std::exception&) {
            }
        }
        try {
            auto drop = postgres ? qm::sql::postgresDropLoginSQL(login) : qm::sql::mysqlDropLoginSQL(login);
            co_await adminStatement(type, port, std::move(drop));
        } catch (const std::exception&) {
        }
        std::rethrow_exception(failure);
    }

    database.username = login;
    // An unset databaseName stays unset when the chosen name equals the wanted one.
    if (*name != database.databaseName.value_or(database.name)) database.databaseName = *name;
    co_return database;
}
