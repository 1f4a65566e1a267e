#pragma once

// One publish of a local Vapor project to the hosting service (or one
// redeploy of a connected repository's latest commit), shown as observable
// state: the phase with its texts, when it began, and the streamed build log.
// It keeps nothing across runs and persists nothing. Operations run on the
// caller's executor; callers start one only while the phase is not active.

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMObserverList.hpp"
#include "Services/Hosting/API/QMHostingClient.hpp"
#include "Services/Projects/Scaffold/QMProjectPackager.hpp"

#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QMPublishService {
public:
    struct Phase {
        enum class Case { idle, checkingAPI, preparingSite, provisioning, packaging, uploading, deploying, succeeded, failed };
        Case kind = Case::idle;
        // The site's address (succeeded) or what went wrong (failed).
        std::string text;

        static Phase idle() { return {Case::idle, {}}; }
        static Phase active(Case c) { return {c, {}}; }
        static Phase succeeded(std::string url) { return {Case::succeeded, std::move(url)}; }
        static Phase failed(std::string message) { return {Case::failed, std::move(message)}; }

        bool isActive() const;
        std::string label() const;
        std::optional<std::string> detail() const;
        bool operator==(const Phase&) const = default;
    };

    struct PublishedInfo {
        std::string url;
        std::optional<QMDate> lastPublished;
        bool operator==(const PublishedInfo&) const = default;
    };
    enum class UnverifiedReason { keyRejected, unreachable };
    // published(info), unverified(reason) or notPublished.
    struct PublishedStatus {
        enum class Case { published, unverified, notPublished };
        Case kind = Case::notPublished;
        std::optional<PublishedInfo> info;
        std::optional<UnverifiedReason> reason;
        bool operator==(const PublishedStatus&) const = default;
    };

    enum class Property { phase, phaseStartedAt, consoleOutput };

    static constexpr std::size_t consoleCap = 5000;
    static constexpr std::size_t shortestSubdomain = 3;
    static constexpr const char* stuckDeployPhrase = "not ready for deployment";
    static constexpr const char* fallbackFailureText = "The build failed. See the log below.";

    QMPublishService(QMHostingClient client, QMProjectPackager packager);
    // A client for the key and base URL with the default session and token provider.
    QMPublishService(std::string apiKey, boost::urls::url baseURL, QMProjectPackager packager);

    const Phase& phase() const { return phase_; }
    const std::optional<QMDate>& phaseStartedAt() const { return phaseStartedAt_; }
    const std::vector<std::string>& consoleOutput() const { return consoleOutput_; }
    // How many lines were appended since the console was last replaced; it
    // keeps counting once the oldest lines are dropped at the cap, so a view
    // can follow the log by it where the line count stands still.
    std::uint64_t consoleAppendedCount() const { return consoleAppendedCount_; }
    // Called with the property after each change of its value.
    QMObserverList<Property>& observers() { return observers_; }

    // Never fail: the outcome is the final phase.
    qm::async<void> publish(std::filesystem::path projectDirectory, std::string subdomain, QMServerOptions options,
                            std::optional<bool> database);
    qm::async<void> deployLatestCommit(std::string subdomain);
    qm::async<void> cancelAndRepublish(std::filesystem::path projectDirectory, std::string subdomain,
                                       QMServerOptions options, std::optional<bool> database);

    qm::async<PublishedStatus> publishedStatus(std::string subdomain);
    qm::async<std::optional<QMGitConnection>> gitConnection(std::string subdomain);

    void reset();
    // The last run failed because an earlier deployment is stuck.
    bool failedBecauseStuckDeploy() const;

    // Whether Package.resolved or Package.swift mentions "fluent" (any case).
    static bool usesDatabase(const std::filesystem::path& projectDirectory);

    // The pause between empty log pages (tests shorten it).
    std::chrono::steady_clock::duration emptyLogPause = std::chrono::seconds(2);
    // The pause after a page with lines before the next log request: a build
    // that writes pages as fast as they are asked for is followed a few pages
    // a second, not as fast as they can be shown.
    std::chrono::steady_clock::duration logPagePace = std::chrono::milliseconds(250);

private:
    void setPhase(Phase phase);
    void setConsole(std::vector<std::string> lines);
    void appendToConsole(const std::vector<std::string>& lines);
    qm::async<QMDeploymentLogs> followLog(const std::string& subdomain, QMUUID deploymentID);
    void finish(const QMDeploymentLogs& last, const std::optional<std::string>& acceptedURL,
                const std::string& subdomain);
    qm::async<void> runPublish(const std::filesystem::path& projectDirectory, const std::string& subdomain,
                               const QMServerOptions& options, std::optional<bool> database,
                               std::optional<std::filesystem::path>& archive);

    Phase phase_ = Phase::idle();
    std::optional<QMDate> phaseStartedAt_;
    std::vector<std::string> consoleOutput_;
    std::uint64_t consoleAppendedCount_ = 0;
    QMHostingClient client_;
    QMProjectPackager packager_;
    QMObserverList<Property> observers_;
};

namespace qm::hosting {
// The user-facing text of an error: its own description.
std::string describe(const std::exception_ptr& error);
}  // namespace qm::hosting
