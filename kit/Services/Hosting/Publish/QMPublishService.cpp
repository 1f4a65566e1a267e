/*
 * Takes a local project through health check, site lookup or creation, runtime provisioning,
 * packaging and upload, then follows the build log until the service reports the deployment
 * finished. publish and deployLatestCommit share the last leg, followLog then finish, and both
 * turn an exception into a failed phase instead of letting it out. Phase, start time and console
 * lines are the state that views read; they change through setPhase, setConsole and
 * appendToConsole, which store the new value before they notify. The status and git queries leave
 * that state alone.
 */
#include "Services/Hosting/Publish/QMPublishService.hpp"

#include "QMHostingEndpoints.hpp"
#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Hosting/Publish/QMPlatformMarker.hpp"
#include "Services/Hosting/Publish/QMPublishedSite.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;

namespace qm::hosting {

// Rethrows the stored exception to reach its what(), since an exception_ptr can't be inspected
// directly. A null pointer, or something thrown that is not a std::exception, falls through to the
// general sentence.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "The operation couldn't be completed.";
}

}  // namespace qm::hosting

namespace {

// What the upload does with the project's .env: the archive keeps links as
// links, so a .env that is a link goes up as that link, not the file it
// leads to.
std::string envUploadNote(const fs::path& projectDirectory) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone is still reported
    // as a link. The link test must come first, because exists() is also true for a link's status.
    const auto status = fs::symlink_status(projectDirectory / ".env", ec);
    if (fs::is_symlink(status))
        return "Your .env is a link: the link is included in the upload, not the file it points to.";
    if (fs::exists(status)) return "Your .env file is included in the upload.";
    return "There is no .env file to include.";
}

std::string lowered(std::string text) {
    // tolower needs a value that fits an unsigned char; the lambda's parameter type keeps bytes of
    // non-ASCII text from arriving as negative numbers.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A host name as DNS has it: dot-separated labels of letters, digits and
// hyphens, none empty, longer than 63 or with a hyphen at either end.
bool isHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // Cuts one label per pass. "shop.example" gives start 0 and dot 4, then start 5 and no further
    // dot, which ends with true; "shop..example" has an empty second label and fails.
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(),
                         [](unsigned char c) { return std::isalnum(c) || c == '-'; }))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
        if (start == host.size()) return true;  // the root's dot at the end
    }
}

// An absolute http or https address of a named host (or an IP address),
// without credentials in it.
bool isWebAddress(const std::string& text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return false;
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
    if (parsed->has_userinfo()) return false;
    switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
        return true;
    case boost::urls::host_type::name:
        // Tested while still encoded: a name with a percent escape fails on its '%'.
        return isHostName(parsed->encoded_host());
    default:
        return false;
    }
}

// Turns a requested stop into operation_aborted, the error Asio's own operations end with, so that
// it leaves the log loop as an exception and the run ends with a failed phase.
qm::async<void> throwIfCancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

bool QMPublishService::Phase::isActive() const {
    // Written as the three resting cases, so a case added to the enum counts as active, and gets a
    // start time from setPhase, unless it is listed here.
    return kind != Case::idle && kind != Case::succeeded && kind != Case::failed;
}

std::string QMPublishService::Phase::label() const {
    switch (kind) {
        case Case::idle: return "Ready to publish";
        case Case::checkingAPI: return "Contacting Nimbrost\u2026";
        case Case::preparingSite: return "Preparing your site\u2026";
        case Case::provisioning: return "Provisioning the runtime\u2026";
        case Case::packaging: return "Packaging your project\u2026";
        case Case::uploading: return "Uploading to Nimbrost\u2026";
        case Case::deploying: return "Building on Nimbrost\u2026";
        case Case::succeeded: return "Published";
        case Case::failed: return text;
    }
    return {};
}

std::optional<std::string> QMPublishService::Phase::detail() const {
    switch (kind) {
        case Case::provisioning:
            return std::string("Setting up the runtime and your ") + QMHostingEndpoints::sitesDomain + " address.";
        // Packaging is the one active phase that carries text: runPublish puts the .env note in
        // it.
        case Case::packaging:
            if (!text.empty()) return text;
            return std::nullopt;
        case Case::deploying:
            return "Compiling your Vapor app from scratch. This usually takes a few minutes \u2014 you can leave this "
                   "open.";
        default: return std::nullopt;
    }
}

QMPublishService::QMPublishService(QMHostingClient client, QMProjectPackager packager)
    : client_(std::move(client)), packager_(std::move(packager)) {}

QMPublishService::QMPublishService(std::string apiKey, boost::urls::url baseURL, QMProjectPackager packager)
    : QMPublishService(QMHostingClient(std::move(apiKey), std::move(baseURL), QMHostingClient::makeDefaultSession()),
                       std::move(packager)) {}

// Each move to an active phase takes a new start time, so the time is that of the current step and
// not of the whole run; a resting phase clears it. Both fields are stored before the first
// notification, so an observer called for one reads the matching value of the other.
void QMPublishService::setPhase(Phase phase) {
    std::optional<QMDate> startedAt;
    if (phase.isActive()) startedAt = qm::date::now();
    bool phaseChanged = phase != phase_;
    bool startChanged = startedAt != phaseStartedAt_;
    phase_ = std::move(phase);
    phaseStartedAt_ = startedAt;
    if (phaseChanged) observers_.notify(Property::phase);
    if (startChanged) observers_.notify(Property::phaseStartedAt);
}

void QMPublishService::setConsole(std::vector<std::string> lines) {
    // Callers pass an empty list, and an empty console already has a count of 0, since an append
    // adds at least one line; leaving early therefore keeps the count right.
    if (lines == consoleOutput_) return;
    consoleOutput_ = std::move(lines);
    consoleAppendedCount_ = 0;
    observers_.notify(Property::consoleOutput);
}

void QMPublishService::appendToConsole(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    // Lines the cap would drop at once are not copied: a page of more lines
    // than the console holds leaves only its last ones.
    const auto kept = std::min(lines.size(), consoleCap);
    consoleOutput_.insert(consoleOutput_.end(), lines.end() - static_cast<std::ptrdiff_t>(kept), lines.end());
    // Counts the whole page, lines skipped for the cap included. With 4990 lines held and 20
    // arriving, the console grows to 5010, the ten oldest go and the count rises by 20.
    consoleAppendedCount_ += lines.size();
    observers_.notify(Property::consoleOutput);
    // Until here the console can hold up to twice the cap, 10000 lines, and observers of the first
    // notification see it so; the trim is announced as a change of its own.
    if (consoleOutput_.size() > consoleCap) {
        consoleOutput_.erase(consoleOutput_.begin(),
                             consoleOutput_.begin() + static_cast<std::ptrdiff_t>(consoleOutput_.size() - consoleCap));
        observers_.notify(Property::consoleOutput);
    }
}

void QMPublishService::reset() {
    setPhase(Phase::idle());
    setConsole({});
}

bool QMPublishService::failedBecauseStuckDeploy() const {
    // Recognized by the wording of the failure text, so a reset or a new run clears it. The phrase
    // must stay in lower case, as it is looked for in lowered text.
    return phase_.kind == Phase::Case::failed && lowered(phase_.text).find(stuckDeployPhrase) != std::string::npos;
}

bool QMPublishService::usesDatabase(const fs::path& projectDirectory) {
    // A file that can't be read counts as no mention. The search is plain text, so the word in a
    // comment of Package.swift counts too.
    for (const char* name : {"Package.resolved", "Package.swift"}) {
        auto text = qm::projectfile::readUTF8(projectDirectory / name);
        if (text && lowered(*text).find("fluent") != std::string::npos) return true;
    }
    return false;
}

// Polls until a page is marked finished and returns that page, whose status and address finish
// then reads. The first request has no cursor. A request that fails throws straight out and ends
// the run; there is no retry here.
qm::async<QMDeploymentLogs> QMPublishService::followLog(const std::string& subdomain, QMUUID deploymentID) {
    std::optional<int> cursor;
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto page = co_await client_.deploymentLogs(subdomain, deploymentID, cursor);
        // The cursor moves only with a page that had lines, so after an empty page the next
        // request asks from the same place. Lines are added before the finished test, which keeps
        // those of the last page in the console.
        if (!page.lines.empty()) {
            appendToConsole(page.lines);
            cursor = page.nextCursor;
        }
        if (page.finished) co_return page;
        boost::asio::steady_timer pause(executor, page.lines.empty() ? emptyLogPause : logPagePace);
        co_await pause.async_wait(boost::asio::use_awaitable);
        co_await throwIfCancelled();
    }
}

// Must be called inside the caller's try block, because it can throw: a deployment that succeeded
// with an unusable address still ends as a failed phase. A final status other than succeeded is
// taken as a failure.
void QMPublishService::finish(const QMDeploymentLogs& last, const std::optional<std::string>& acceptedURL,
                              const std::string& subdomain) {
    if (last.status == QMDeploymentStatus::succeeded) {
        // The address on the final log page wins over the one given when the deployment was
        // accepted; the one built from the subdomain is the last resort.
        std::string url = last.url ? *last.url : acceptedURL ? *acceptedURL : qm::hosting::publishedAddress(subdomain);
        // The address is shown as the site's and opened in the browser: one
        // that is not a web address (a file, a script) is no site of the service.
        if (!isWebAddress(url)) throw QMPublishError::invalidResponse();
        setPhase(Phase::succeeded(url));
    } else {
        setPhase(Phase::failed(last.errorMessage.value_or(fallbackFailureText)));
    }
}

// Throws on the first failure and leaves the reporting to publish. archive refers to publish's own
// variable, so the path outlives an exception from the upload or the log and the file can still be
// deleted. The reference parameters stay valid across suspensions because publish awaits this call
// and its frame owns them.
qm::async<void> QMPublishService::runPublish(const fs::path& projectDirectory, const std::string& subdomain,
                                             const QMServerOptions& options, std::optional<bool> database,
                                             std::optional<fs::path>& archive) {
    setConsole({});
    setPhase(Phase::active(Phase::Case::checkingAPI));
    co_await client_.health();

    setPhase(Phase::active(Phase::Case::preparingSite));
    // A coroutine may not co_await inside a catch block, so the handler just sets a flag and
    // createSite runs after it. Other errors, such as unauthorized, go on to publish.
    bool missing = false;
    std::optional<QMSite> existing;
    try {
        existing = co_await client_.site(subdomain);
    } catch (const QMPublishError& e) {
        if (e.kind() != QMPublishError::Case::notFound) throw;
        missing = true;
    }
    // Checked before the runtime is provisioned, so a site of another tier is left as it is.
    if (existing && existing->hostingTier != QMHostingTier::vapor)
        throw QMPublishError::conflict("'" + subdomain + "' already exists but isn't a Vapor-tier site.");
    if (missing) co_await client_.createSite(subdomain, QMHostingTier::vapor);

    setPhase(Phase::active(Phase::Case::provisioning));
    // A value from the caller, false included, overrides the guess from the package files.
    // Provisioning is then requested for existing sites as well as new ones.
    bool needsDatabase = database ? *database : usesDatabase(projectDirectory);
    co_await client_.provisionRuntime(subdomain, needsDatabase);
    if (options.isNonDefault()) co_await client_.updateOptions(subdomain, options);

    setPhase(Phase{Phase::Case::packaging, envUploadNote(projectDirectory)});
    auto excludes = QMProjectPackager::defaultExcludes();
    archive = co_await packager_.package(projectDirectory, excludes, std::nullopt);

    setPhase(Phase::active(Phase::Case::uploading));
    auto accepted = co_await client_.deploy(subdomain, *archive);

    setPhase(Phase::active(Phase::Case::deploying));
    auto last = co_await followLog(subdomain, accepted.deploymentID);
    finish(last, accepted.url, subdomain);
}

qm::async<void> QMPublishService::publish(fs::path projectDirectory, std::string subdomain, QMServerOptions options,
                                          std::optional<bool> database) {
    // Looked for before any request, so a blocked project leaves the service untouched. The
    // console is emptied so that an earlier run's log doesn't stand under this refusal.
    if (auto marker = QMPlatformMarker::read(projectDirectory)) {
        setConsole({});
        setPhase(Phase::failed(marker->publishBlockedMessage()));
        co_return;
    }
    std::optional<fs::path> archive;
    std::exception_ptr error;
    try {
        co_await runPublish(projectDirectory, subdomain, options, database, archive);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) setPhase(Phase::failed(qm::hosting::describe(error)));
    // Reached after success and failure alike; archive is empty when the run ended before
    // packaging returned. This overload of remove reports a file-system error through ec instead
    // of throwing, so a leftover file can't change the outcome already shown.
    if (archive) {
        std::error_code ec;
        fs::remove(*archive, ec);
    }
}

// Asks the service to deploy what it has from the repository, so there is no site lookup,
// packaging or upload; once accepted, the deployment takes the same path as in publish.
qm::async<void> QMPublishService::deployLatestCommit(std::string subdomain) {
    setConsole({});
    setPhase(Phase::active(Phase::Case::checkingAPI));
    std::exception_ptr error;
    try {
        auto accepted = co_await client_.deployLatestCommit(subdomain);
        setPhase(Phase::active(Phase::Case::deploying));
        auto last = co_await followLog(subdomain, accepted.deploymentID);
        finish(last, accepted.url, subdomain);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) setPhase(Phase::failed(qm::hosting::describe(error)));
}

qm::async<void> QMPublishService::cancelAndRepublish(fs::path projectDirectory, std::string subdomain,
                                                     QMServerOptions options, std::optional<bool> database) {
    // Publishing starts only once the cancel went through. Otherwise the prefix tells this failure
    // from one of the publish itself: "timed out" becomes "Couldn't reset the stuck deploy: timed
    // out".
    std::exception_ptr error;
    try {
        co_await client_.cancelDeploy(subdomain);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        setPhase(Phase::failed("Couldn't reset the stuck deploy: " + qm::hosting::describe(error)));
        co_return;
    }
    co_await publish(std::move(projectDirectory), std::move(subdomain), std::move(options), database);
}

qm::async<QMPublishService::PublishedStatus> QMPublishService::publishedStatus(std::string subdomain) {
    using Case = PublishedStatus::Case;
    // Counted in characters (Unicode scalars), not bytes.
    std::size_t characters = 0;
    // Stops at the third character. "ab" ends at 2 and answers notPublished without a request;
    // "é1" takes three bytes but also counts 2.
    for (std::size_t at = 0; at < subdomain.size() && characters < shortestSubdomain; ++characters)
        at += qm::text::decodeScalar(subdomain, at).length;
    if (characters < shortestSubdomain) co_return PublishedStatus{Case::notPublished, {}, {}};
    std::optional<UnverifiedReason> reason;
    try {
        auto site = co_await client_.site(subdomain);
        co_return PublishedStatus{Case::published, PublishedInfo{site.openURL(), site.lastPublished}, {}};
    } catch (const QMPublishError& e) {
        // Of the service's errors, only not-found proves that nothing is published. A refused key
        // gets its own reason, and the rest, such as server or conflict, are reported as
        // unreachable.
        if (e.kind() == QMPublishError::Case::notFound) co_return PublishedStatus{Case::notPublished, {}, {}};
        reason = e.kind() == QMPublishError::Case::unauthorized ? UnverifiedReason::keyRejected
                                                                : UnverifiedReason::unreachable;
    } catch (const QMInvalidSubdomainError&) {
        // Not a name the service can have published.
        co_return PublishedStatus{Case::notPublished, {}, {}};
    } catch (...) {
        reason = UnverifiedReason::unreachable;
    }
    co_return PublishedStatus{Case::unverified, {}, reason};
}

// A connection marked as not connected and a failed lookup look the same to the caller: both give
// none.
qm::async<std::optional<QMGitConnection>> QMPublishService::gitConnection(std::string subdomain) {
    try {
        auto connection = co_await client_.gitConnection(subdomain);
        if (connection.connected) co_return connection;
    } catch (...) {
    }
    co_return std::nullopt;
}
