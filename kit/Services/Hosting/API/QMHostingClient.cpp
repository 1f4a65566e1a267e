/*
 * Talks to the hosting service over HTTP: the endpoint methods turn their arguments into a Call,
 * send performs it and gives back the reply body, and decodeReply makes the typed result where one
 * is expected. Errors share one path: checkStatus maps a status outside 200 to 299 to a
 * QMPublishError, which send throws. The API key goes to the token provider, and what that returns
 * is the bearer token of authenticated calls. The client has to outlive a call under way, because
 * the coroutines use its members after they resume.
 */
#include "Services/Hosting/API/QMHostingClient.hpp"

#include "QMHostingEndpoints.hpp"
#include "Services/Hosting/API/QMEndpointOverride.hpp"
#include "Services/Hosting/API/QMHTTPStatusText.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

// One request as an endpoint method describes it, before send adds token and headers. Without
// further arguments it is authenticated and waits 30 seconds.
struct QMHostingClient::Call {
    Call(std::string m, boost::urls::url u, bool authenticatedCall = true, double timeoutSeconds = 30)
        : method(std::move(m)), url(std::move(u)), authenticated(authenticatedCall), timeout(timeoutSeconds) {}
    std::string method;
    boost::urls::url url;
    bool authenticated = true;
    double timeout = 30;
    // Sent with contentType, and ignored when tarball is set, since send looks at the tarball
    // first and gives that upload its own multipart type.
    std::optional<std::string> body;
    std::string contentType;
    // Reads the upload after the token was obtained (deploy).
    std::optional<std::filesystem::path> tarball;
    // Needed for an upload alone, where it names the file: "demo" is sent as "demo.tar.gz". Other
    // calls carry the subdomain in their path or body.
    std::string subdomain;
    // A failed transfer is rethrown as it is instead of as unreachable.
    bool rawTransportErrors = false;
};

namespace {

// Reads the reason of a Vapor error body; none when the body is no such object.
std::optional<std::string> vaporReason(const std::string& body) {
    // With exceptions switched off, a body that is not JSON, such as a proxy's HTML page or an
    // empty reply, comes back as a discarded value, and checkStatus falls back to the status
    // phrase.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto it = json.find("reason");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string compact(const nlohmann::ordered_json& j) {
    // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw out of
    // the request being built.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The subdomain and one more member, in this order, as a request body.
template <class V>
std::string subdomainBody(const std::string& subdomain, const char* key, const V& value) {
    // The ordered type keeps members as inserted, giving {"subdomain":"demo","database":true}.
    // With a null key the value is ignored and the subdomain stands alone.
    nlohmann::ordered_json body;
    body["subdomain"] = subdomain;
    if (key) body[key] = value;
    return compact(body);
}

// Makes a name fit between the quotes of a multipart header: a quote or backslash gets a backslash
// before it, and a line break becomes %0D or %0A, since a raw one would end the header line early.
std::string quotedFilename(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\r' || c == '\n') {
            out += c == '\r' ? "%0D" : "%0A";
            continue;
        }
        out += c;
    }
    return out;
}

// The largest archive that is uploaded (it is held in memory whole).
constexpr std::uintmax_t kMaxTarballBytes = 2ULL * 1024 * 1024 * 1024;

std::string readWholeFile(const std::filesystem::path& path) {
    std::error_code sizeError;
    auto size = std::filesystem::file_size(path, sizeError);
    // The size is judged before any byte is read, so an archive over 2147483648 bytes costs no
    // memory. When the size can't be told, the opening below decides.
    if (!sizeError && size > kMaxTarballBytes)
        throw QMPublishError::unreachable("couldn't read the packaged tarball: it is larger than " +
                                          std::to_string(kMaxTarballBytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec(errno, std::generic_category());
        throw QMPublishError::unreachable("couldn't read the packaged tarball: " + ec.message());
    }
    std::ostringstream data;
    data << in.rdbuf();
    if (in.bad()) throw QMPublishError::unreachable("couldn't read the packaged tarball: read error");
    // Moving the stream lets str() hand over its buffer instead of copying an archive that may be
    // very large.
    return std::move(data).str();
}

}  // namespace

QMHostingClient::QMHostingClient(std::string apiKey, boost::urls::url baseURL, QMHTTPSession session,
                                 TokenProvider tokenProvider, TokenRefused tokenRefused)
    : apiKey_(std::move(apiKey)), baseURL_(std::move(baseURL)), session_(std::move(session)),
      tokenProvider_(std::move(tokenProvider)), tokenRefused_(std::move(tokenRefused)) {
    // The default provider and the default refusal handler belong together, as both act on the
    // shared token service. A caller who brings a provider but no handler gets none, which is why
    // send tests tokenRefused_ before calling it.
    if (!tokenProvider_) {
        tokenProvider_ = [](std::string key) { return QMHubTokenService::shared().jwt(std::move(key)); };
        if (!tokenRefused_)
            tokenRefused_ = [](const std::string& key) { QMHubTokenService::shared().invalidate(key); };
    }
}

const boost::urls::url& QMHostingClient::defaultBaseURL() {
    static const boost::urls::url url(std::string("https://") + QMHostingEndpoints::apiHost);
    return url;
}

// The session's 300 seconds cap the timeout of each call, because the transfer takes the smaller
// of the two: the usual 30 stays 30, and deploy's 300 just fits.
QMHTTPSession QMHostingClient::makeDefaultSession() {
    QMHTTPSession session;
    session.requestTimeoutSeconds = 300;
    session.resourceTimeoutSeconds = 600;
    return session;
}

// Gives none for success. A 409 with {"reason":"taken"} becomes a conflict saying "taken", and
// with an empty body one saying "conflict"; 401 and 403 drop the reason. Redirects are not
// followed, so a 302 ends here as a server error with the phrase "found".
std::optional<QMPublishError> QMHostingClient::checkStatus(int status, const std::string& body) {
    if (status >= 200 && status <= 299) return std::nullopt;
    auto reason = vaporReason(body).value_or(qm::http::localizedStatusText(status));
    if (status == 401 || status == 403) return QMPublishError::unauthorized();
    if (status == 404) return QMPublishError::notFound(reason);
    if (status == 409) return QMPublishError::conflict(reason);
    return QMPublishError::server(status, reason);
}

// Builds a form of one file part. The CRLF before the closing boundary belongs to the delimiter
// and not to the payload, so the archive's bytes arrive unchanged. The boundary must not occur in
// the payload; send makes a random one for each upload.
std::string QMHostingClient::multipartBody(const std::string& boundary, const std::string& field,
                                           const std::string& filename, const std::string& contentType,
                                           const std::string& payload) {
    std::string body;
    body.reserve(payload.size() + 256);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quotedFilename(field) + "\"; filename=\"" +
            quotedFilename(filename) + "\"\r\n";
    body += "Content-Type: " + contentType + "\r\n\r\n";
    body += payload;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

qm::async<std::string> QMHostingClient::send(Call call) const {
    // Checked first, so that without a key neither the token provider nor the network is troubled.
    // Calls marked unauthenticated work without one.
    if (call.authenticated && apiKey_.empty()) throw QMPublishError::notConfigured();
    QMHTTPRequest request;
    request.method = call.method;
    request.url = std::string(call.url.buffer());
    request.timeoutSeconds = call.timeout;
    request.headers.emplace_back("Accept", "application/json");
    if (call.authenticated) {
        std::string key = apiKey_;
        std::string token = co_await tokenProvider_(std::move(key));
        request.headers.emplace_back("Authorization", "Bearer " + token);
    }
    // The archive is read after the token has arrived, so a failure to get a token ends the call
    // before the file is loaded.
    if (call.tarball) {
        std::string boundary = "qm-" + QMUUID::random().uuidString();
        request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        std::string payload = readWholeFile(*call.tarball);
        request.body = multipartBody(boundary, "tarball", call.subdomain + ".tar.gz", "application/gzip", payload);
    } else if (call.body) {
        request.headers.emplace_back("Content-Type", call.contentType);
        request.body = std::move(call.body);
    }
    QMHTTPResponse response;
    try {
        response = co_await session_.perform(std::move(request));
    } catch (const QMTransportError& e) {
        if (call.rawTransportErrors) throw;
        throw QMPublishError::unreachable(e.what());
    }
    // Both 401 and 403 count as unauthorized, so either one discards the token. The failed call is
    // not repeated here; trying again is up to the caller.
    if (auto error = checkStatus(response.status, response.body)) {
        // A refused token is not offered again: the next call asks for a new one.
        if (call.authenticated && tokenRefused_ && error->kind() == QMPublishError::Case::unauthorized)
            tokenRefused_(apiKey_);
        throw *error;
    }
    co_return std::move(response.body);
}

qm::async<QMHostingHealth> QMHostingClient::health() const {
    Call call{"GET", qm::hosting::appendingPath(baseURL_, {"health"}), false};
    auto body = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMHostingHealth>(body);
}

qm::async<QMSubdomainAvailability> QMHostingClient::checkSubdomainAvailability(std::string subdomain) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"POST", qm::hosting::appendingPath(baseURL_, {"v1", "sites", "check-subdomain"}), false};
    // The null key leaves the false unused, so the body holds the subdomain alone.
    call.body = subdomainBody(subdomain, nullptr, false);
    call.contentType = "application/json";
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMSubdomainAvailability>(reply);
}

qm::async<QMSite> QMHostingClient::createSite(std::string subdomain, QMHostingTier tier) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"POST", qm::hosting::appendingPath(baseURL_, {"v1", "sites"})};
    call.body = subdomainBody(subdomain, "hostingTier", std::string(qm::json::toText(tier)));
    call.contentType = "application/json";
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMSite>(reply);
}

// The subdomain is taken by value, as in the other coroutines, so that it lives in the coroutine's
// frame and survives a suspension after the caller's string is gone.
qm::async<QMSite> QMHostingClient::site(std::string subdomain) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"GET", qm::hosting::appendingPath(baseURL_, {"v1", "sites", subdomain})};
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMSite>(reply);
}

qm::async<QMRuntime> QMHostingClient::provisionRuntime(std::string subdomain, bool needsDatabase) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"POST", qm::hosting::appendingPath(baseURL_, {"v1", "runtimes"}), true, 180};
    call.body = subdomainBody(subdomain, "database", needsDatabase);
    call.contentType = "application/json";
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMRuntime>(reply);
}

qm::async<QMRuntime> QMHostingClient::runtimeStatus(std::string subdomain) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"GET", qm::hosting::appendingPath(baseURL_, {"v1", "runtimes", subdomain})};
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMRuntime>(reply);
}

qm::async<void> QMHostingClient::updateOptions(std::string subdomain, QMServerOptions options) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"PATCH", qm::hosting::appendingPath(baseURL_, {"v1", "runtimes", subdomain, "options"}), true, 180};
    call.body = options.requestBody(false);
    call.contentType = "application/json";
    // The reply body is dropped: returning without an exception is the whole answer, meaning a
    // status from 200 to 299.
    co_await send(std::move(call));
}

qm::async<QMRuntime> QMHostingClient::cancelDeploy(std::string subdomain) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    // Sets no body, so the POST goes out with a length of zero and without a Content-Type.
    Call call{"POST", qm::hosting::appendingPath(baseURL_, {"v1", "runtimes", subdomain, "cancel-deploy"}), true,
              180};
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMRuntime>(reply);
}

// The result says that the upload was accepted, as its type tells; the progress of a deployment is
// read through deploymentLogs.
qm::async<QMDeployAccepted> QMHostingClient::deploy(std::string subdomain, std::filesystem::path tarball) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"POST", qm::hosting::appendingPath(baseURL_, {"v1", "runtimes", subdomain, "deploy"}), true, 300};
    call.tarball = std::move(tarball);
    call.subdomain = subdomain;
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMDeployAccepted>(reply);
}

qm::async<QMDeployAccepted> QMHostingClient::deployLatestCommit(std::string subdomain) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"POST", qm::hosting::appendingPath(baseURL_, {"v1", "runtimes", subdomain, "git", "deploy"})};
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMDeployAccepted>(reply);
}

qm::async<QMDeploymentLogs> QMHostingClient::deploymentLogs(std::string subdomain, QMUUID deploymentID,
                                                            std::optional<int> cursor) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    std::string id = deploymentID.uuidString();
    auto url = qm::hosting::appendingPath(baseURL_, {"v1", "runtimes", subdomain, "deployments", id, "logs"});
    // Tests whether a cursor is given, not its value, so 0 is sent too: a cursor of 40 ends the
    // URL in "logs?cursor=40", and none leaves the query out.
    if (cursor) url.params().append({"cursor", std::to_string(*cursor)});
    Call call{"GET", std::move(url)};
    // Keeps the QMTransportError, so the caller can still tell by its kind() a timeout from a
    // cancelled task; as unreachable, only the text would be passed on.
    call.rawTransportErrors = true;
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMDeploymentLogs>(reply);
}

// A 404 reaches the caller as a thrown notFound error, not as an empty connection.
qm::async<QMGitConnection> QMHostingClient::gitConnection(std::string subdomain) const {
    qm::hosting::requireSubdomainLabel(subdomain);
    Call call{"GET", qm::hosting::appendingPath(baseURL_, {"v1", "runtimes", subdomain, "git"})};
    auto reply = co_await send(std::move(call));
    co_return qm::hosting::decodeReply<QMGitConnection>(reply);
}
