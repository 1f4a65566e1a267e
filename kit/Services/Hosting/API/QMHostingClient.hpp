#pragma once

// The client of the hosting service's REST API. Each operation is one HTTPS
// request: JSON (or a multipart upload) out, JSON in, decoded into a record of
// QMHostingRecords. Failures throw QMPublishError; a subdomain that is not one
// DNS label throws QMInvalidSubdomainError before anything is sent. The client
// keeps no state: nothing is cached, retried or remembered.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Services/Hosting/API/QMHTTPSession.hpp"
#include "Services/Hosting/API/QMHostingRecords.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Hosting/API/QMServerOptions.hpp"

#include <boost/url/url.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QMHostingClient {
public:
    // Turns the API key into the bearer token of one request.
    using TokenProvider = std::function<qm::async<std::string>(std::string apiKey)>;
    // Told of a key whose token the API refused (401 or 403), so that the
    // provider's next token for it is a new one.
    using TokenRefused = std::function<void(const std::string& apiKey)>;

    // Without a `tokenProvider`, the tokens of QMHubTokenService::shared(),
    // which forgets a refused one; a provider of one's own is told through
    // `tokenRefused`, when given.
    QMHostingClient(std::string apiKey, boost::urls::url baseURL, QMHTTPSession session,
                    TokenProvider tokenProvider = {}, TokenRefused tokenRefused = {});

    // The https root of the hosting API host.
    static const boost::urls::url& defaultBaseURL();
    // Request timeout 300 s, whole transfer 600 s.
    static QMHTTPSession makeDefaultSession();

    const boost::urls::url& baseURL() const { return baseURL_; }
    const std::string& apiKey() const { return apiKey_; }

    qm::async<QMHostingHealth> health() const;
    qm::async<QMSubdomainAvailability> checkSubdomainAvailability(std::string subdomain) const;
    qm::async<QMSite> createSite(std::string subdomain, QMHostingTier tier) const;
    qm::async<QMSite> site(std::string subdomain) const;
    qm::async<QMRuntime> provisionRuntime(std::string subdomain, bool needsDatabase) const;
    qm::async<QMRuntime> runtimeStatus(std::string subdomain) const;
    qm::async<void> updateOptions(std::string subdomain, QMServerOptions options) const;
    qm::async<QMRuntime> cancelDeploy(std::string subdomain) const;
    qm::async<QMDeployAccepted> deploy(std::string subdomain, std::filesystem::path tarball) const;
    qm::async<QMDeployAccepted> deployLatestCommit(std::string subdomain) const;
    // A failed transfer here throws the QMTransportError itself, not unreachable.
    qm::async<QMDeploymentLogs> deploymentLogs(std::string subdomain, QMUUID deploymentID,
                                               std::optional<int> cursor) const;
    qm::async<QMGitConnection> gitConnection(std::string subdomain) const;

    // The upload body: one part named `field` with the file name quoted
    // (quotes, backslashes and line breaks escaped), then the payload.
    static std::string multipartBody(const std::string& boundary, const std::string& field,
                                     const std::string& filename, const std::string& contentType,
                                     const std::string& payload);
    // The error of a reply outside 200-299; none for a success.
    static std::optional<QMPublishError> checkStatus(int status, const std::string& body);

private:
    struct Call;
    qm::async<std::string> send(Call call) const;

    std::string apiKey_;
    boost::urls::url baseURL_;
    QMHTTPSession session_;
    TokenProvider tokenProvider_;
    TokenRefused tokenRefused_;
};
