#pragma once

// Exchanges the account's long-lived API key for short-lived bearer tokens at
// the account host, keeps one token per key until shortly before it expires
// or until it is refused, and revokes a key when the user signs out. A reply
// whose token is empty or holds a control character is an invalid response. The API key and the tokens never
// appear in an error text.

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Services/Hosting/API/QMHTTPSession.hpp"

#include <boost/url/url.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class QMHubTokenService {
public:
    using Clock = std::function<QMDate()>;

    // A service with the given base (none: resolvedBaseURL() at every request)
    // and session, and an empty cache. `clock` tells the time (tests).
    QMHubTokenService(std::optional<boost::urls::url> baseURL, QMHTTPSession session, Clock clock = {});

    // The one service of the process: no override, the default session.
    static QMHubTokenService& shared();
    // The https root of the account host.
    static boost::urls::url productionBaseURL();
    static constexpr const char* baseURLDefaultsKey = "qm.hubBaseURL";
    // The base in force now: the allowed override of the settings, else production.
    static boost::urls::url resolvedBaseURL();

    // A bearer token for the key: the cached one while more than 60 s of it
    // remain, else a freshly exchanged one. Throws QMPublishError.
    qm::async<std::string> jwt(std::string apiKey);
    // Asks the account host to revoke the key and forgets its token; never fails.
    qm::async<void> revoke(std::string apiKey);
    // Forgets the token of one key, so that the next jwt() asks the account
    // host again (a token the API refused, a key connected again).
    void invalidate(const std::string& apiKey);
    void invalidateAll();

private:
    struct Cached {
        std::string token;
        QMDate expiresAt;
    };
    qm::async<std::string> exchange(std::string apiKey);
    boost::urls::url base() const;
    QMDate now() const;

    std::mutex mutex_;
    std::map<std::string, Cached> cache_;
    std::optional<boost::urls::url> baseURLOverride_;
    QMHTTPSession session_;
    Clock clock_;
};
