#include "Services/Hosting/API/QMHubTokenService.hpp"

#include "Core/Json.hpp"
#include "QMHostingEndpoints.hpp"
#include "Services/Hosting/API/QMEndpointOverride.hpp"
#include "Services/Hosting/API/QMHTTPStatusText.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <algorithm>
#include <chrono>

namespace {

constexpr double kRequestTimeout = 60;
constexpr auto kFreshnessMargin = std::chrono::seconds(60);
// The longest a token is kept, whatever the account host says.
constexpr auto kLongestLifetime = std::chrono::seconds(365LL * 86400);
// The largest token reply read: a token of the longest usable size and the rest.
constexpr std::size_t kLargestReply = 64 * 1024;

struct TokenReply {
    std::string token;
    std::int64_t expiresIn = 0;
};

}  // namespace

QM_JSON_FIELDS(TokenReply, QM_FIELD(TokenReply, token), QM_FIELD(TokenReply, expiresIn))

QMHubTokenService::QMHubTokenService(std::optional<boost::urls::url> baseURL, QMHTTPSession session, Clock clock)
    : baseURLOverride_(std::move(baseURL)), session_(std::move(session)), clock_(std::move(clock)) {}

QMHubTokenService& QMHubTokenService::shared() {
    static QMHubTokenService service(std::nullopt, QMHTTPSession{});
    return service;
}

boost::urls::url QMHubTokenService::productionBaseURL() {
    return boost::urls::url(std::string("https://") + QMHostingEndpoints::accountHost);
}

boost::urls::url QMHubTokenService::resolvedBaseURL() {
    return QMEndpointOverride::resolved(baseURLDefaultsKey, productionBaseURL(), QMDefaults::store());
}

boost::urls::url QMHubTokenService::base() const { return baseURLOverride_ ? *baseURLOverride_ : resolvedBaseURL(); }

QMDate QMHubTokenService::now() const { return clock_ ? clock_() : qm::date::now(); }

qm::async<std::string> QMHubTokenService::jwt(std::string apiKey) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(apiKey);
        if (it != cache_.end() && it->second.expiresAt - now() > kFreshnessMargin) co_return it->second.token;
    }
    co_return co_await exchange(std::move(apiKey));
}

qm::async<std::string> QMHubTokenService::exchange(std::string apiKey) {
    QMHTTPRequest request;
    request.method = "POST";
    request.url = std::string(qm::hosting::appendingPath(base(), {"auth", "token"}).buffer());
    request.headers = {{"Authorization", "Bearer " + apiKey}};
    request.timeoutSeconds = kRequestTimeout;
    // A reply that could carry a usable token is small: a larger one is not
    // read whole, however much the host sends.
    QMHTTPSession session = session_;
    session.maxResponseBytes = std::min<std::size_t>(session.maxResponseBytes, kLargestReply);
    QMHTTPResponse response;
    try {
        response = co_await session.perform(std::move(request));
    } catch (const QMTransportError& e) {
        if (e.kind() == QMTransportError::Kind::tooLarge) throw QMPublishError::invalidResponse();
        throw QMPublishError::unreachable(e.what());
    }
    if (response.status >= 200 && response.status <= 299) {
        TokenReply reply;
        try {
            reply = qm::json::decode<TokenReply>(qm::json::parse(response.body));
        } catch (const std::exception&) {
            throw QMPublishError::invalidResponse();
        }
        // The token goes into the headers of every API request and of the
        // relay's handshake: an empty one is no token, and a line break in it
        // would add headers of the host's choosing.
        if (!qm::hosting::isUsableCredential(reply.token)) throw QMPublishError::invalidResponse();
        // The service's lifetime, within sane bounds: a huge one would overflow the date.
        const auto lifetime = std::chrono::seconds(std::clamp<std::int64_t>(reply.expiresIn, 0, kLongestLifetime.count()));
        auto expiresAt = now() + lifetime;
        std::lock_guard lock(mutex_);
        cache_[apiKey] = Cached{reply.token, std::chrono::time_point_cast<QMDate::duration>(expiresAt)};
        co_return reply.token;
    }
    if (response.status == 401 || response.status == 403) throw QMPublishError::unauthorized();
    throw QMPublishError::server(response.status, qm::http::localizedStatusText(response.status));
}

qm::async<void> QMHubTokenService::revoke(std::string apiKey) {
    QMHTTPRequest request;
    request.method = "DELETE";
    request.url = std::string(qm::hosting::appendingPath(base(), {"auth", "key"}).buffer());
    request.headers = {{"Authorization", "Bearer " + apiKey}};
    request.timeoutSeconds = kRequestTimeout;
    try {
        co_await session_.perform(std::move(request));
    } catch (...) {
        // The reply, its status and any failure make no difference.
    }
    invalidate(apiKey);
}

void QMHubTokenService::invalidate(const std::string& apiKey) {
    std::lock_guard lock(mutex_);
    cache_.erase(apiKey);
}

void QMHubTokenService::invalidateAll() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}
