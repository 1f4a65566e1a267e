// The passwords of the Redis server. Every Redis record shares the one server
// of its engine (one port, one keyspace), and Redis's logins can't be kept to
// a part of it: a password protects the server only when no login reaches it
// without one. So the server's default login takes the passwords of all the
// Redis records, and Redis records either all have one or none has.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Models/QMConfigurationBound.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include <algorithm>
#include <set>

namespace {

const std::string kShared = "Redis here is one server that every Redis database shares";
const std::string kNotEnforced = "Its password isn't enforced: ";
// The longest password a Redis record takes, in bytes.
constexpr std::size_t kLongestPassword = 16 * 1024;

bool hasPassword(const QMDatabase& record) { return record.password && !record.password->empty(); }

std::string quotedName(const QMDatabase& record) { return "\u201C" + record.name + "\u201D"; }

// The distinct passwords of the Redis records, and the first record without one.
struct RedisLogins {
    std::set<std::string> passwords;
    const QMDatabase* open = nullptr;
    const QMDatabase* secured = nullptr;

    explicit RedisLogins(const std::vector<QMDatabase>& databases) {
        for (const auto& record : databases) {
            if (record.type != QMDatabaseType::redis) continue;
            if (hasPassword(record)) {
                passwords.insert(*record.password);
                if (!secured) secured = &record;
            } else if (!open) {
                open = &record;
            }
        }
    }
    bool mixed() const { return open && secured; }
};

// Why the passwords of the Redis records aren't enforced.
std::string openServer(const QMDatabase& open) {
    return kShared + ", and " + quotedName(open) + " has no password, so the server takes every connection without one.";
}

}  // namespace

void QMDaemonService::checkRedisPasswords(std::vector<QMDatabase> after, const std::vector<QMDatabase>& changed) {
    if (std::none_of(changed.begin(), changed.end(), [](const QMDatabase& d) { return d.type == QMDatabaseType::redis; }))
        return;
    // Redis's clients here take the password through their environment,
    // which ends a value at its first NUL and holds a bounded amount.
    for (const auto& record : changed) {
        if (record.type != QMDatabaseType::redis || !record.password) continue;
        if (record.password->find('\0') != std::string::npos)
            throw QMDaemonError::operationFailed("The password of " + quotedName(record) +
                                                 " holds a NUL character, which Redis's clients can't pass on.");
        if (record.password->size() > kLongestPassword)
            throw QMDaemonError::operationFailed("The password of " + quotedName(record) + " is longer than " +
                                                 std::to_string(kLongestPassword) +
                                                 " bytes, which Redis's clients can't pass on.");
    }
    for (const auto& record : changed) {
        auto stored = std::find_if(after.begin(), after.end(), [&](const QMDatabase& d) { return d.id == record.id; });
        if (stored != after.end())
            *stored = record;
        else
            after.push_back(record);
    }
    const RedisLogins logins(after);
    if (!logins.mixed()) return;
    // Named: a record on the other side from the one being changed.
    const bool changedHasOne = std::any_of(changed.begin(), changed.end(), [](const QMDatabase& d) {
        return d.type == QMDatabaseType::redis && hasPassword(d);
    });
    const std::string other = changedHasOne ? quotedName(*logins.open) + " has no password."
                                            : quotedName(*logins.secured) + " has one.";
    throw QMDaemonError::operationFailed(kShared + ", so a password protects all of them or none: " + other);
}

QMDaemonService::RedisAdmission QMDaemonService::admitRedisRecords(const std::vector<QMDatabase>& stored,
                                                                   std::vector<QMDatabase>& records,
                                                                   const std::set<QMUUID>& broughtIn) {
    RedisAdmission admission;
    const auto brought = [&](const QMDatabase& record) {
        return record.type == QMDatabaseType::redis && broughtIn.count(record.id) > 0;
    };
    // The password a record without one takes: that of the records here;
    // where there are none, that of the first record brought in with one
    // (records here without a password keep the server open, and one
    // brought in can't change that).
    std::optional<std::string> shared;
    const RedisLogins here(stored);
    if (here.secured) {
        shared = here.secured->password;
    } else if (!here.open) {
        for (const auto& record : records)
            if (brought(record) && hasPassword(record)) {
                shared = record.password;
                break;
            }
    }
    std::vector<QMDatabase> kept = stored;
    for (auto it = records.begin(); it != records.end();) {
        if (!brought(*it)) {
            ++it;
            continue;
        }
        auto candidate = *it;
        const bool takes = !hasPassword(candidate) && shared.has_value();
        if (takes) candidate.password = shared;
        try {
            checkRedisPasswords(kept, {candidate});
        } catch (const QMDaemonError& error) {
            admission.leftOut.emplace_back(it->id, error.what());
            it = records.erase(it);
            continue;
        }
        *it = std::move(candidate);
        if (takes) admission.tookPassword.push_back(it->id);
        kept.push_back(*it);
        ++it;
    }
    return admission;
}

qm::async<std::optional<std::string>> QMDaemonService::enforceRedisPasswords() {
    const RedisLogins logins(config_.databases);
    const bool mixed = logins.mixed();
    const auto note = mixed ? std::optional<std::string>(kNotEnforced + openServer(*logins.open)) : std::nullopt;

    // The records with a password say when it isn't enforced, and why.
    std::vector<QMDatabase> noted;
    for (auto& record : config_.databases) {
        if (record.type != QMDatabaseType::redis) continue;
        const bool ours = record.errorMessage && record.errorMessage->starts_with(kNotEnforced);
        std::optional<std::string> wanted = hasPassword(record) && note ? note : std::nullopt;
        if (wanted) wanted = QMConfigurationBound::keptError(*wanted);
        // Another error the record shows stays.
        if (wanted ? (record.errorMessage && !ours) || record.errorMessage == wanted : !ours) continue;
        record.errorMessage = wanted;
        noted.push_back(record);
    }
    if (!noted.empty()) {
        persist();
        for (const auto& record : noted) emit(QMEvent::databaseChanged(record));
    }
    if (mixed && !redisOpenLogged_) log("the passwords of the Redis databases aren't enforced: " + openServer(*logins.open));
    redisOpenLogged_ = mixed;

    std::vector<std::string> passwords;
    if (!mixed) passwords.assign(logins.passwords.begin(), logins.passwords.end());
    // Asked already and taken; while an ask is under way, this one waits
    // for the server too.
    if (redisPasswordsAsked_ == passwords && redisAsksUnderWay_ == 0) co_return std::nullopt;
    // Asked before the wait: a change meanwhile asks again.
    redisPasswordsAsked_ = passwords;
    std::optional<std::string> failure;
    ++redisAsksUnderWay_;
    try {
        co_await database_->setRedisPasswords(passwords);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    --redisAsksUnderWay_;
    if (!failure) {
        redisFailureLogged_.reset();
        co_return std::nullopt;
    }
    // Asked again at the next change or look; said again when it fails otherwise.
    if (redisPasswordsAsked_ == passwords) redisPasswordsAsked_.reset();
    if (redisFailureLogged_ != failure) log("couldn't give Redis its passwords: " + *failure);
    redisFailureLogged_ = failure;
    co_return failure;
}

void QMDaemonService::enforceRedisPasswordsLater() {
    auto enforce = [](std::shared_ptr<QMDaemonService> service) -> qm::async<void> {
        co_await service->enforceRedisPasswords();
    };
    boost::asio::co_spawn(strand_, enforce(shared_from_this()), boost::asio::detached);
}
