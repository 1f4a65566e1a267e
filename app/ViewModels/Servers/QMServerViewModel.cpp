// The server model: its record, the status handling, start, stop and restart,
// and the console and request log of the current run.

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "Core/QMFileURL.hpp"
#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Projects/Servers/QMBuildDatabaseRepair.hpp"
#include "Services/Projects/Servers/QMBuildOutput.hpp"
#include "Services/Projects/Servers/QMServerReadiness.hpp"
#include "Services/Projects/Toolchains/QMToolchainService.hpp"
#include "ViewModels/QMProperty.hpp"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace {

// A proxy entry and the server's own line for the same request are one row
// when they are less than this apart.
constexpr auto mergeWindow = std::chrono::seconds(2);

// Whether the proxy's path of a request and the one its server logged name
// the same request: the proxy keeps the raw target ("/caf%C3%A9"), the server
// logs it decoded ("/caf\u00e9").
bool samePath(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (a.find('%') == std::string::npos && b.find('%') == std::string::npos) return false;
    const auto decodedA = qm::fileurl::percentDecode(a), decodedB = qm::fileurl::percentDecode(b);
    return (decodedA ? *decodedA : a) == (decodedB ? *decodedB : b);
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return variables;
}

template <class Duration>
Duration distance(QMDate a, QMDate b) {
    return std::chrono::duration_cast<Duration>(a > b ? a - b : b - a);
}

}  // namespace

QMServerViewModel::QMServerViewModel(const QMUUID& projectID, std::int64_t port, QObject* parent)
    : QObject(parent), projectID_(projectID) {
    server_.id = projectID;
    server_.port = port;
}

QMServerViewModel::~QMServerViewModel() = default;

void QMServerViewModel::setKitExecutor(qm::Executor executor) {
    kit_ = std::move(executor);
    // The toolchain service (which searches PATH for swift as it is made)
    // comes with the first look-up: every project's model is made as the
    // window's sidebar first fills, and most never look one up.
    toolchains_.reset();
}

// ---- Record and status handling

void QMServerViewModel::setServer(QMServer server) {
    qm::assertGuiThread();
    const auto previous = server_.status;
    if (server_ != server) {
        server_ = std::move(server);
        Q_EMIT serverChanged();
    }
    // Runs on every write, also an equal one.
    if (server_.status != QMServerStatus::stopped && server_.status != QMServerStatus::error) setWasActive();
    if (server_.status != previous) statusChanged(previous);
    endShareOfAnotherRun();
}

void QMServerViewModel::setWasActive() {
    if (wasActive_) return;
    wasActive_ = true;
    Q_EMIT wasActiveThisSessionChanged();
}

void QMServerViewModel::statusChanged(QMServerStatus from) {
    using S = QMServerStatus;
    switch (server_.status) {
    case S::starting: buildFinishedThisRun_ = false; break;
    case S::building:
        if (from != S::starting) buildFinishedThisRun_ = false;
        break;
    case S::running:
        if (onRunning) onRunning();
        break;
    case S::error: {
        if (from != S::starting && from != S::building && from != S::running) break;
        // Judged once the writes that come with the error (its message, the exit
        // line) are in place: after the current turn of the event loop.
        const bool buildFinished = buildFinishedThisRun_;
        QMetaObject::invokeMethod(
            this,
            [this, from, buildFinished] {
                if (server_.status != QMServerStatus::error) return;
                auto failure = QMServerFailure::classify(from, server_.status, buildFinished, server_.errorMessage,
                                                         console_);
                if (failure && onFailure) onFailure(*failure);
            },
            Qt::QueuedConnection);
        break;
    }
    case S::stopped:
    case S::stopping: break;
    }
}

void QMServerViewModel::setDaemon(std::shared_ptr<QMAppBackend> backend) {
    qm::assertGuiThread();
    if (daemon_ == backend) return;
    daemon_ = std::move(backend);
    Q_EMIT daemonChanged();
}

void QMServerViewModel::daemonDidDisconnect() {
    setDaemon(nullptr);
    if (server_.status == QMServerStatus::stopped || server_.status == QMServerStatus::error) return;
    QMServer stopped = server_;
    stopped.status = QMServerStatus::stopped;
    stopped.pid.reset();
    stopped.startedAt.reset();
    setServer(std::move(stopped));
    setBuildProgress({});
    appendConsoleLine("[Quillmere daemon stopped \u2014 server is no longer running]");
}

// ---- Lifecycle

qm::async<void> QMServerViewModel::sendServerCommand(QMDaemonCommand command) {
    auto backend = daemon_;
    if (!backend) co_return;
    QPointer<QMServerViewModel> self(this);
    try {
        auto result = co_await backend->send(std::move(command));
        if (!self) co_return;
        if (auto* server = std::get_if<QMDaemonResult::Server>(&result.value)) setServer(server->_0);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
        if (self) appendConsoleLine(std::string("[") + error.what() + "]");
    } catch (const std::exception& error) {
        if (self) appendConsoleLine(std::string("[") + error.what() + "]");
    }
}

qm::async<std::optional<std::filesystem::path>> QMServerViewModel::toolchainPath(QMProject project) {
    if (!kit_) co_return std::nullopt;
    if (!toolchains_) toolchains_ = std::make_shared<QMToolchainService>(*kit_);
    auto lookUp = [](std::shared_ptr<QMToolchainService> service,
                     QMProject project) -> qm::async<std::optional<std::filesystem::path>> {
        try {
            co_return co_await service->toolchainPath(std::move(project));
        } catch (const QMToolchainError&) {
            // No toolchain at all: the owner of the services says so when it starts.
            co_return std::nullopt;
        }
    };
    auto executor = *kit_;
    auto operation = lookUp(toolchains_, std::move(project));
    co_return co_await qm::gui::awaitOn(executor, std::move(operation));
}

qm::async<void> QMServerViewModel::start(QMProject project) {
    QPointer<QMServerViewModel> self(this);
    if (!QMProjectReachability::isReachable(project)) {
        QMServer record = server_;
        record.status = QMServerStatus::stopped;
        setServer(record);
        record.errorMessage.reset();
        setServer(record);
        setBuildProgress({});
        co_return;
    }
    const auto generation = ++runGeneration_;
    {
        QMServer record = server_;
        record.status = QMServerStatus::starting;
        setServer(record);
        record.errorMessage.reset();
        setServer(record);
    }
    clearRun();
    runFolder_ = project.path;
    if (project.rebuildsOnFileChange())
        beginWatching(project);
    else
        endWatching();

    auto lookUp = toolchainPath(project);
    auto toolchain = co_await std::move(lookUp);
    if (!self || generation != runGeneration_) co_return;
    resetBuildExpectations(project, toolchain);

    // In this process the application brings the linked databases up itself
    // (the daemon does that on its side).
    if (daemon_ && !daemon_->isDaemon() && startLinkedDatabases) {
        auto hook = startLinkedDatabases;
        project = co_await hook(project);
        if (!self || generation != runGeneration_) co_return;
    }
    auto command = QMDaemonCommand::startServer(project.id);
    co_await sendServerCommand(std::move(command));
}

qm::async<void> QMServerViewModel::restart(QMProject project) {
    QPointer<QMServerViewModel> self(this);
    if (daemon_ && daemon_->isDaemon()) {
        auto lookUp = toolchainPath(project);
        auto toolchain = co_await std::move(lookUp);
        if (!self) co_return;
        resetBuildExpectations(project, toolchain);
        setBuildProgress({});
        auto command = QMDaemonCommand::restartServer(project.id);
        co_await sendServerCommand(std::move(command));
        co_return;
    }
    // Here a restart is a stop that keeps the watch, then a start. The stop's
    // own "stopped" record is part of the restart, not the end of the run (the
    // application state keeps the watch while it lasts); a stop or another
    // start meanwhile supersedes it, and then nothing starts again.
    struct UnderWay {
        QPointer<QMServerViewModel> model;
        ~UnderWay() {
            if (model) --model->restartsUnderWay_;
        }
    };
    ++restartsUnderWay_;
    const UnderWay underWay{self};
    const auto generation = runGeneration_ + 1;  // the stop's own
    co_await stop(true);
    if (!self || generation != runGeneration_) co_return;
    co_await start(std::move(project));
}

qm::async<void> QMServerViewModel::stop() { co_await stop(false); }

qm::async<void> QMServerViewModel::stop(bool keepWatching) {
    // A start still on its way sends nothing more.
    ++runGeneration_;
    stopSharing();
    if (!keepWatching) endWatching();
    QMServer record = server_;
    record.status = QMServerStatus::stopping;
    setServer(std::move(record));
    QPointer<QMServerViewModel> self(this);
    auto command = QMDaemonCommand::stopServer(projectID_);
    co_await sendServerCommand(std::move(command));
    if (!self) co_return;
    if (!daemon_ || !daemon_->isDaemon()) setBuildStartedAt(std::nullopt);
}

qm::async<void> QMServerViewModel::stop(QMProjectReachability::Status becauseFolderIs) {
    QPointer<QMServerViewModel> self(this);
    co_await stop();
    if (!self) co_return;
    if (auto line = becauseFolderIs.stoppedLogLine()) appendConsoleLine(*line);
}

// ---- Console

namespace {

// What an entry holds, as near as counts: its own size and the text it owns.
std::size_t entryBytes(const QMLogEntry& entry) {
    std::size_t bytes = sizeof entry + entry.path.size();
    if (entry.requestHeaders)
        for (const auto& [name, value] : *entry.requestHeaders) bytes += 64 + name.size() + value.size();
    if (entry.errorMessage) bytes += entry.errorMessage->size();
    return bytes;
}

std::size_t lineBytes(const std::string& line) { return sizeof line + line.size(); }

}  // namespace

void QMServerViewModel::trimConsole() {
    while (console_.size() > maxConsoleLines || (console_.size() > 1 && consoleBytes_ > maxConsoleBytes)) {
        consoleBytes_ -= lineBytes(console_.front());
        console_.pop_front();
        ++consoleDropped_;
    }
    if (gap_ && gap_->note < consoleDropped_) gap_.reset();
}

void QMServerViewModel::trimRequestLog() {
    while (requestLog_.size() > maxRequestLogEntries ||
           (requestLog_.size() > 1 && requestLogBytes_ > maxRequestLogBytes)) {
        requestLogBytes_ -= entryBytes(requestLog_.front());
        requestLog_.pop_front();
        ++requestLogFirst_;
    }
}

void QMServerViewModel::appendConsoleLine(std::string line) {
    consoleBytes_ += lineBytes(line);
    console_.push_back(std::move(line));
    trimConsole();
    Q_EMIT consoleLineAppended(QString::fromStdString(console_.back()));
}

void QMServerViewModel::noteSkippedOutput(std::uint64_t lines, std::uint64_t requests) {
    qm::assertGuiThread();
    if (lines == 0 && requests == 0) return;
    appendConsoleLine(skippedOutputLine(lines, requests));
    // Only the newest gap is filled again: the lines of an older one are not
    // the newest, and the owner keeps only its newest.
    gap_.reset();
    if (lines > 0) gap_ = Gap{consoleDropped_ + console_.size() - 1, lines, requests};
}

std::size_t QMServerViewModel::linesAfterGap() const {
    if (!gap_) return 0;
    return static_cast<std::size_t>(consoleDropped_ + console_.size() - gap_->note - 1);
}

void QMServerViewModel::fillGap(std::uint64_t place, const std::vector<std::string>& tail, std::size_t shownWhenAsked) {
    qm::assertGuiThread();
    if (!gap_ || gap_->note != place) return;
    const auto note = static_cast<std::size_t>(gap_->note - consoleDropped_);
    const std::vector<std::string> after(console_.begin() + static_cast<std::ptrdiff_t>(note) + 1, console_.end());
    // The lines shown after the gap end the tail; those that came since the
    // tail was read are past its end.
    const auto shown = linesRepeatingBacklog(tail, after);
    if (shown < shownWhenAsked || shownWhenAsked > after.size()) {
        // The tail and the console do not meet: the note stays as it is.
        gap_.reset();
        return;
    }
    const auto available = tail.size() - shown;
    const auto restored = static_cast<std::size_t>(std::min<std::uint64_t>(gap_->lines, available));
    std::vector<std::string> lines(tail.end() - static_cast<std::ptrdiff_t>(shown + restored),
                                   tail.end() - static_cast<std::ptrdiff_t>(shown));
    const auto missing = gap_->lines - restored;
    const auto requests = gap_->requests;
    gap_.reset();
    if (lines.empty()) return;
    // The note counts what is still missing, and goes when nothing is.
    auto at = console_.begin() + static_cast<std::ptrdiff_t>(note);
    if (missing == 0 && requests == 0) {
        at = console_.erase(at);
    } else {
        *at = skippedOutputLine(missing, requests);
        ++at;
    }
    console_.insert(at, lines.begin(), lines.end());
    consoleBytes_ = 0;
    for (const auto& kept : console_) consoleBytes_ += lineBytes(kept);
    trimConsole();
    for (const auto& line : lines) detectStateTransition(line);
    Q_EMIT consoleRewritten();
}

std::string QMServerViewModel::skippedOutputLine(std::uint64_t lines, std::uint64_t requests) {
    auto count = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string what;
    if (lines > 0) what = count(lines, "console line", "console lines");
    if (requests > 0) what += (what.empty() ? "" : " and ") + count(requests, "logged request", "logged requests");
    return "[Quillmere] " + what + " skipped here: they came faster than the window could show them.";
}

void QMServerViewModel::clearRun() {
    const bool hadLog = !requestLog_.empty();
    consoleDropped_ += console_.size();
    gap_.reset();
    console_.clear();
    consoleBytes_ = 0;
    requestLogFirst_ += requestLog_.size();
    requestLog_.clear();
    requestLogBytes_ = 0;
    unmatchedProxyEntries_.clear();
    unmatchedConsoleEntries_.clear();
    backlogProxyIDs_.clear();
    setBuildProgress({});
    Q_EMIT consoleCleared();
    if (hadLog) Q_EMIT requestLogChanged();
}

void QMServerViewModel::ingestConsoleLine(std::string line) {
    qm::assertGuiThread();
    appendConsoleLine(line);
    detectStateTransition(line);
    auto entry = logParser_.parse(line, server_.id);
    if (!entry) return;
    pruneUnmatchedProxyEntries();
    // The proxy logged this request already.
    if (unmatchedProxyEntries_.take(AwaitingEntries::key(entry->method, entry->path))) return;
    appendLogEntry(std::move(*entry));
}

void QMServerViewModel::loadConsoleBacklog(const std::vector<std::string>& lines,
                                           const std::vector<QMLogEntry>& requests, const std::vector<QMDate>& times) {
    qm::assertGuiThread();
    clearRun();
    // Each proxy entry stands for one request line of the console, matched by
    // method and path in order. A request line no proxy entry stands for (one
    // made straight to the server) is listed at the time its line was read;
    // from an owner that keeps no such times, at the time of the proxied
    // request logged before it (else after it), so that the list keeps the
    // console's order instead of putting every such request at the time of
    // this attach.
    const bool timed = times.size() == lines.size();
    std::vector<bool> matched(requests.size(), false);
    std::vector<QMLogEntry> merged;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto& line = lines[n];
        appendConsoleLine(line);
        detectStateTransition(line);
        auto entry = logParser_.parse(line, server_.id);
        if (!entry) continue;
        std::optional<std::size_t> logged;
        for (std::size_t i = 0; i < requests.size() && !logged; ++i)
            if (!matched[i] && requests[i].method == entry->method && samePath(requests[i].path, entry->path)) {
                matched[i] = true;
                logged = i;
            }
        if (logged) {
            merged.push_back(requests[*logged]);
        } else {
            if (timed) entry->timestamp = times[n];
            merged.push_back(std::move(*entry));
        }
    }
    if (!timed) {
        std::optional<QMDate> before;
        std::vector<std::optional<QMDate>> earlier(merged.size());
        for (std::size_t i = 0; i < merged.size(); ++i) {
            earlier[i] = before;
            if (merged[i].source != QMLogSource::console) before = merged[i].timestamp;
        }
        std::optional<QMDate> after;
        for (std::size_t k = merged.size(); k-- > 0;) {
            if (merged[k].source != QMLogSource::console) {
                after = merged[k].timestamp;
                continue;
            }
            if (auto stamp = earlier[k] ? earlier[k] : after) merged[k].timestamp = *stamp;
        }
    }
    // The proxy's entries of requests whose lines the console no longer holds
    // go in by their own time.
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (!matched[i]) merged.push_back(requests[i]);
    std::stable_sort(merged.begin(), merged.end(),
                     [](const QMLogEntry& a, const QMLogEntry& b) { return a.timestamp < b.timestamp; });
    for (auto& entry : merged) {
        if (entry.source == QMLogSource::proxy) backlogProxyIDs_.insert(entry.id);
        appendLogEntry(std::move(entry));
    }
}

std::size_t QMServerViewModel::linesRepeatingBacklog(const std::vector<std::string>& backlog,
                                                     const std::vector<std::string>& following) {
    for (std::size_t k = std::min(backlog.size(), following.size()); k > 0; --k)
        if (std::equal(following.begin(), following.begin() + static_cast<std::ptrdiff_t>(k),
                       backlog.end() - static_cast<std::ptrdiff_t>(k)))
            return k;
    return 0;
}

void QMServerViewModel::appendLogEntry(QMLogEntry entry) {
    if (entry.source != QMLogSource::proxy && entry.statusCode == 0)
        unmatchedConsoleEntries_.add(AwaitingEntries::key(entry.method, entry.path), requestLogEnd(), entry.timestamp,
                                     qm::date::now());
    requestLogBytes_ += entryBytes(entry);
    requestLog_.push_back(std::move(entry));
    trimRequestLog();
    Q_EMIT requestLogChanged();
}

const QMLogEntry* QMServerViewModel::requestLogEntry(std::uint64_t number) const {
    if (number < requestLogFirst_ || number >= requestLogEnd()) return nullptr;
    return &requestLog_[static_cast<std::size_t>(number - requestLogFirst_)];
}

void QMServerViewModel::detectStateTransition(const std::string& line) {
    if (server_.status != QMServerStatus::starting && server_.status != QMServerStatus::building) return;
    if (QMServerReadiness::indicatesServerReady(line)) {
        QMServer record = server_;
        record.status = QMServerStatus::running;
        record.startedAt = qm::date::now();
        setServer(std::move(record));
        setBuildProgress({});
        setBuildExpectation(QMBuildExpectation::incremental);
        setBuildStartedAt(std::nullopt);
        return;
    }
    if (!runFolder_.empty() && QMBuildDatabaseRepair::damagedDatabase(line, runFolder_)) {
        nextBuildRecompilesEverything_ = true;
        return;
    }
    auto signal = QMBuildOutput::signal(line);
    if (!signal) return;
    using Signal = QMBuildOutput::Signal;
    if (std::holds_alternative<Signal::BuildFinished>(signal->value)) {
        buildFinishedThisRun_ = true;
        setBuildExpectation(QMBuildExpectation::incremental);
        setBuildProgress("Starting server\u2026");
    } else if (auto* building = std::get_if<Signal::Building>(&signal->value)) {
        QMServer record = server_;
        record.status = QMServerStatus::building;
        setServer(std::move(record));
        if (building->label) setBuildProgress(*building->label);
    } else if (auto* resolving = std::get_if<Signal::ResolvingDependencies>(&signal->value)) {
        QMServer record = server_;
        record.status = QMServerStatus::building;
        setServer(std::move(record));
        if (buildExpectation_ == QMBuildExpectation::incremental)
            setBuildExpectation(QMBuildExpectation::dependenciesChanged);
        setBuildProgress(resolving->label);
    }
}

void QMServerViewModel::pruneUnmatchedProxyEntries() {
    const auto oldest = qm::date::now() - mergeWindow;
    unmatchedProxyEntries_.prune(oldest, 0);
    // A server line whose row has left the request log has nothing to merge into.
    unmatchedConsoleEntries_.prune(oldest, requestLogFirst_);
}

void QMServerViewModel::recordProxyEntry(QMLogEntry entry) {
    qm::assertGuiThread();
    pruneUnmatchedProxyEntries();
    // An entry the owner's backlog brought already (its event waited while the
    // backlog was read); each event comes once.
    if (backlogProxyIDs_.erase(entry.id) > 0) return;
    // The server's own line of this request becomes the proxy's entry: the
    // oldest such line still waiting, whatever came after it.
    auto key = AwaitingEntries::key(entry.method, entry.path);
    while (const auto item = unmatchedConsoleEntries_.take(key)) {
        auto* logged = item->number >= requestLogFirst_ && item->number < requestLogEnd()
                           ? &requestLog_[static_cast<std::size_t>(item->number - requestLogFirst_)]
                           : nullptr;
        if (!logged || distance<std::chrono::microseconds>(item->timestamp, entry.timestamp) >= mergeWindow)
            continue;
        requestLogBytes_ = requestLogBytes_ - entryBytes(*logged) + entryBytes(entry);
        *logged = std::move(entry);
        trimRequestLog();
        ++requestLogRevision_;
        Q_EMIT requestLogChanged();
        return;
    }
    unmatchedProxyEntries_.add(std::move(key), 0, entry.timestamp, qm::date::now());
    appendLogEntry(std::move(entry));
}

std::string QMServerViewModel::AwaitingEntries::key(QMHTTPMethod method, const std::string& path) {
    // Two paths are one request's when `samePath` says so: equal as they are,
    // or equal once decoded when either holds an escape.
    std::string result = std::to_string(static_cast<int>(method));
    result += ' ';
    if (path.find('%') == std::string::npos) return result + path;
    const auto decoded = qm::fileurl::percentDecode(path);
    return result + (decoded ? *decoded : path);
}

void QMServerViewModel::AwaitingEntries::add(std::string key, std::uint64_t number, QMDate timestamp,
                                             QMDate recordedAt) {
    const auto serial = firstSerial_ + arrivals_.size();
    auto [found, added] = byKey_.try_emplace(std::move(key));
    auto& chain = found->second;
    if (added) {
        keyBytes_ += found->first.size() + keyOverhead;
        chain.head = serial;
    } else {
        at(chain.tail).next = serial;
    }
    chain.tail = serial;
    ++chain.waiting;
    arrivals_.push_back({&*found, 0, {number, timestamp}, recordedAt});
    ++waiting_;
    // The oldest go first when more wait than the bounds allow.
    while (!arrivals_.empty() && (arrivals_.size() > maxEntries_ || bytes() > maxBytes_)) {
        if (arrivals_.front().key) unchain(arrivals_.front());
        popTaken();
    }
}

std::optional<QMServerViewModel::AwaitingEntries::Item> QMServerViewModel::AwaitingEntries::take(
    const std::string& key) {
    auto found = byKey_.find(key);
    if (found == byKey_.end()) return std::nullopt;
    auto& arrival = at(found->second.head);
    const auto item = arrival.item;
    unchain(arrival);
    popTaken();
    return item;
}

void QMServerViewModel::AwaitingEntries::unchain(Arrival& arrival) {
    // An item still waiting is always its key's oldest when it is taken or
    // let go: takers take the front, and arrivals go in the order they came.
    auto& [key, chain] = *arrival.key;
    arrival.key = nullptr;
    --waiting_;
    if (--chain.waiting > 0) {
        chain.head = arrival.next;
        return;
    }
    keyBytes_ -= key.size() + keyOverhead;
    byKey_.erase(byKey_.find(key));
}

void QMServerViewModel::AwaitingEntries::popTaken() {
    // What was taken (or unchained to be let go of) at the front.
    while (!arrivals_.empty() && !arrivals_.front().key) {
        arrivals_.pop_front();
        ++firstSerial_;
    }
}

void QMServerViewModel::AwaitingEntries::prune(QMDate oldest, std::uint64_t firstNumber) {
    while (!arrivals_.empty() &&
           (arrivals_.front().recordedAt < oldest || arrivals_.front().item.number < firstNumber)) {
        if (arrivals_.front().key) unchain(arrivals_.front());
        popTaken();
    }
}

std::size_t QMServerViewModel::AwaitingEntries::bytes() const {
    return keyBytes_ + arrivals_.size() * sizeof(Arrival);
}

void QMServerViewModel::AwaitingEntries::clear() {
    firstSerial_ += arrivals_.size();
    arrivals_.clear();
    byKey_.clear();
    keyBytes_ = 0;
    waiting_ = 0;
}

void QMServerViewModel::resetBuildExpectations(const QMProject& project,
                                               const std::optional<std::filesystem::path>& toolchainPath) {
    QMBuildExpectation expectation = QMBuildExpectation::buildStateLost;
    if (!nextBuildRecompilesEverything_) {
        auto target = QMProjectDetector().executableTargetName(project.path).value_or("App");
        auto compiler = QMBuildExpectation::compilerURL(toolchainPath, processEnvironment());
        expectation = QMBuildExpectation::expectation(project.path, target,
                                                      project.serverLaunchOptions().configuration, compiler);
    }
    setBuildExpectation(expectation);
    nextBuildRecompilesEverything_ = false;
    setBuildStartedAt(qm::date::now());
}

void QMServerViewModel::setBuildProgress(std::string value) {
    qm::assignProperty(this, buildProgress_, std::move(value), &QMServerViewModel::buildProgressChanged);
}

void QMServerViewModel::setBuildExpectation(QMBuildExpectation value) {
    qm::assignProperty(this, buildExpectation_, value, &QMServerViewModel::buildExpectationChanged);
}

void QMServerViewModel::setBuildStartedAt(std::optional<QMDate> value) {
    qm::assignProperty(this, buildStartedAt_, std::move(value), &QMServerViewModel::buildStartedAtChanged);
}

// ---- Package updates

void QMServerViewModel::setIsUpdatingPackages(bool value) {
    qm::assignProperty(this, isUpdatingPackages_, value, &QMServerViewModel::isUpdatingPackagesChanged);
}

qm::async<void> QMServerViewModel::updatePackages(QMProject project, QMAppViewModel* state) {
    if (!packageUpdater) co_return co_await runPackageUpdate(std::move(project), state);
    auto updater = packageUpdater;
    try {
        co_await updater(std::move(project), state);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}
