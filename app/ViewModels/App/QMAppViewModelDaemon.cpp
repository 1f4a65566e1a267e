// The bridge to the owner of the services: adopting a backend, its full status,
// its events, the certificate authority and the loss of the connection.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Daemon/Service/QMDaemonService.hpp"
#include "ViewModels/QMProperty.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

// Events applied per turn of the GUI event loop before it gets control back,
// and the longest the turn goes on applying them: a burst of costly events (a
// caught message each, when many messages are listed) never holds the window
// past a frame, however many of them a batch brings.
constexpr std::size_t eventBatch = 256;
constexpr auto eventTurn = std::chrono::milliseconds(8);

// The payload of the owner's answer of kind R; none when the command failed or
// was answered otherwise. A cancel goes on up.
template <class R>
qm::async<std::optional<R>> answerOf(std::shared_ptr<QMAppBackend> backend, QMDaemonCommand command) {
    try {
        auto result = co_await backend->send(std::move(command));
        if (auto* answer = std::get_if<R>(&result.value)) co_return std::move(*answer);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

}  // namespace

// The console lines and logged requests the event stream skipped while the
// window was behind: per place in the stream (where the next event kept
// goes) and project. Filled on the thread that hands events on, taken on the
// GUI thread.
struct QMAppViewModel::SkippedOutput {
    struct Gap {
        std::uint64_t position = 0;
        QMUUID projectID;
        std::uint64_t lines = 0;
        std::uint64_t requests = 0;
    };

    // Skips console lines and logged requests of project servers; keeps the rest.
    bool skip(const QMEvent& event, std::uint64_t position) {
        if (const auto* log = std::get_if<QMEvent::LogLine>(&event.value)) {
            const auto* server = std::get_if<QMServiceRef::Server>(&log->_0.value);
            if (!server) return false;
            std::lock_guard lock(mutex);
            ++gapAt(position, server->projectID).lines;
            return true;
        }
        const auto* requests = std::get_if<QMEvent::RequestLogged>(&event.value);
        if (!requests) return false;
        std::lock_guard lock(mutex);
        // The requests the event carries, and those it says were left out before them.
        if (requests->cut)
            for (const auto& [project, count] : *requests->cut)
                if (count > 0) gapAt(position, project).requests += static_cast<std::uint64_t>(count);
        Gap* last = nullptr;
        requests->forEachEntry([&](const QMLogEntry& entry) {
            if (!last || last->projectID != entry.projectID) last = &gapAt(position, entry.projectID);
            ++last->requests;
        });
        return true;
    }

    // The gap of `project` at `position`, made when there is none. Under the lock.
    Gap& gapAt(std::uint64_t position, const QMUUID& project) {
        // Drops at one place merge; so does everything past a generous number of gaps.
        for (auto it = gaps.rbegin(); it != gaps.rend() && it->position == position; ++it)
            if (it->projectID == project) return *it;
        if (gaps.size() >= 1024) return gaps.back();
        return gaps.emplace_back(Gap{position, project, 0, 0});
    }

    // The gaps up to `position`, oldest first.
    std::vector<Gap> takeUpTo(std::uint64_t position) {
        std::lock_guard lock(mutex);
        auto end = std::find_if(gaps.begin(), gaps.end(), [&](const Gap& gap) { return gap.position > position; });
        std::vector<Gap> taken(std::make_move_iterator(gaps.begin()), std::make_move_iterator(end));
        gaps.erase(gaps.begin(), end);
        return taken;
    }

    std::mutex mutex;
    std::deque<Gap> gaps;

    // On the GUI thread: a read of the owner's tails for the consoles' newest
    // gaps is under way, and another is due after it.
    struct Refill {
        bool running = false;
        bool again = false;
    };
    std::shared_ptr<Refill> refill = std::make_shared<Refill>();
};

void QMAppViewModel::setDaemon(std::shared_ptr<QMAppBackend> backend) {
    qm::assertGuiThread();
    if (daemon_ == backend) return;
    const bool settled = isOwnershipSettled();
    daemon_ = std::move(backend);
    Q_EMIT daemonChanged();
    if (settled != isOwnershipSettled()) Q_EMIT ownershipSettledChanged();
}

qm::async<void> QMAppViewModel::connectToDaemon(std::shared_ptr<QMAppBackend> backend) {
    if (daemon_ || !backend) co_return;
    QPointer<QMAppViewModel> self(this);
    setDaemon(backend);
    for (auto& [id, model] : serverViewModels_) model->setDaemon(backend);
    // Subscribe first, then take the full status: an event the owner publishes
    // in between is kept in the stream and applied after the status.
    std::shared_ptr<QMEventStream> stream;
    try {
        stream = co_await backend->events();
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    if (!stream) {
        // A failed subscription counts as a lost connection.
        if (daemon_ == backend) handleDaemonConnectionLost();
        co_return;
    }
    co_await refreshFromDaemon();
    if (!self || daemon_ != backend) co_return;
    // A daemon adopted while its servers run holds their output so far; the
    // services run in this process have delivered every line in the stream.
    if (backend->isDaemon()) co_await loadConsoleBacklogs(backend);
    if (!self || daemon_ != backend) co_return;
    subscribeToDaemonEvents(stream);
}

qm::async<void> QMAppViewModel::loadConsoleBacklogs(std::shared_ptr<QMAppBackend> backend) {
    QPointer<QMAppViewModel> self(this);
    consoleBacklogs_.clear();
    std::vector<QMUUID> ids;
    for (const auto& [id, record] : daemonServers_) ids.push_back(id);
    for (const auto& id : ids) {
        // Without an answer the console starts with the lines that follow.
        std::vector<std::string> lines;
        std::vector<QMDate> times;
        auto asking = answerOf<QMDaemonResult::LogLines>(
            backend, QMDaemonCommand::logs(QMServiceRef::server(id), QMDaemonService::maxLogLines, false));
        if (auto backlog = co_await std::move(asking)) {
            lines = std::move(backlog->_0);
            times = std::move(backlog->times).value_or(std::vector<QMDate>{});
        }
        if (!self || daemon_ != backend) co_return;
        if (!existingServerViewModel(id) || lines.empty()) continue;
        // The proxy's entries of the run keep their own time, status and
        // duration; without them the request lines of the console stand for them.
        std::vector<QMLogEntry> requests;
        auto reading = answerOf<QMDaemonResult::RequestLog>(backend, QMDaemonCommand::requestLog(id));
        if (auto kept = co_await std::move(reading)) requests = std::move(kept->_0);
        if (!self || daemon_ != backend) co_return;
        auto* model = existingServerViewModel(id);
        if (!model) continue;
        model->loadConsoleBacklog(lines, requests, times);
        consoleBacklogs_[id] = std::move(lines);
    }
}

std::vector<bool> QMAppViewModel::linesTheBacklogsShowed(const std::vector<QMEvent>& batch, std::size_t count) const {
    std::vector<bool> shown(batch.size(), false);
    count = std::min(count, batch.size());
    // Per project, the log lines among the events that waited, in order.
    std::map<QMUUID, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < count; ++i)
        if (auto* line = std::get_if<QMEvent::LogLine>(&batch[i].value))
            if (auto* server = std::get_if<QMServiceRef::Server>(&line->_0.value))
                if (consoleBacklogs_.contains(server->projectID)) positions[server->projectID].push_back(i);
    for (const auto& [id, at] : positions) {
        std::vector<std::string> following;
        for (auto i : at) following.push_back(std::get<QMEvent::LogLine>(batch[i].value).line);
        const auto repeated = QMServerViewModel::linesRepeatingBacklog(consoleBacklogs_.at(id), following);
        for (std::size_t k = 0; k < repeated; ++k) shown[at[k]] = true;
    }
    return shown;
}

qm::async<void> QMAppViewModel::refreshFromDaemon() {
    auto backend = daemon_;
    if (!backend) co_return;
    QPointer<QMAppViewModel> self(this);
    try {
        auto command = QMDaemonCommand::status();
        auto result = co_await backend->send(std::move(command));
        // An answer of an owner let go of meanwhile says nothing of now.
        if (!self || daemon_ != backend) co_return;
        if (auto* status = std::get_if<QMDaemonResult::Status>(&result.value)) applyStatus(status->_0);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
        // The state stays as it was.
    }
}

void QMAppViewModel::askAfterEngineMove() {
    // The records of an engine move one event each: one status is asked at a
    // time, and once more when a move came while it was asked. An ask of an
    // owner let go of (`engineMoveAsks_` counts them) leaves the next owner's
    // moves to asks of their own.
    if (engineMoveAsk_ != EngineMoveAsk::idle) {
        engineMoveAsk_ = EngineMoveAsk::again;
        return;
    }
    engineMoveAsk_ = EngineMoveAsk::asking;
    auto work = [](QPointer<QMAppViewModel> self, std::uint64_t round) -> qm::async<void> {
        struct Round {
            QPointer<QMAppViewModel>& self;
            std::uint64_t round;
            bool current() const { return self && self->engineMoveAsks_ == round; }
            ~Round() {
                if (current()) self->engineMoveAsk_ = EngineMoveAsk::idle;
            }
        } ask{self, round};
        while (ask.current()) {
            co_await self->refreshFromDaemon();
            if (!ask.current() || self->engineMoveAsk_ != EngineMoveAsk::again) break;
            self->engineMoveAsk_ = EngineMoveAsk::asking;
        }
    };
    keepTask(QMTask::spawn(work(QPointer<QMAppViewModel>(this), engineMoveAsks_)));
}

void QMAppViewModel::subscribeToDaemonEvents(std::shared_ptr<QMEventStream> stream) {
    if (!daemon_) return;
    daemonEventTask_.cancel();
    // A window that falls behind a flood of console lines skips some of them
    // rather than let them pile up.
    auto skipped = std::make_shared<SkippedOutput>();
    stream->shedWhenFull(maxPendingEvents, [skipped](const QMEvent& event, std::uint64_t position) {
        return skipped->skip(event, position);
    });
    daemonEventTask_ = QMTask::spawn(readDaemonEvents(std::move(stream), std::move(skipped)));
}

qm::async<void> QMAppViewModel::readDaemonEvents(std::shared_ptr<QMEventStream> stream,
                                                 std::shared_ptr<SkippedOutput> skipped) {
    // Holds the stream; `this` only through the guard, since the model may go.
    QPointer<QMAppViewModel> self(this);
    // The events that waited while the backlogs were read may repeat their
    // last lines (those came after the subscription): the ones that do are
    // dropped. Whatever arrives later is new.
    std::size_t waiting = consoleBacklogs_.empty() ? 0 : stream->pending();
    if (waiting == 0) consoleBacklogs_.clear();
    auto noteGaps = [&](std::uint64_t upTo) {
        for (const auto& gap : skipped->takeUpTo(upTo))
            if (auto* model = existingServerViewModel(gap.projectID)) model->noteSkippedOutput(gap.lines, gap.requests);
    };
    // Once the window has caught up with the events: the newest lines each
    // server's console missed, read back from the owner's tail of its output.
    auto refillGaps = [this, &skipped] {
        auto refill = skipped->refill;
        if (refill->running) {
            refill->again = true;
            return;
        }
        auto backend = daemon_;
        if (!backend || std::none_of(serverViewModels_.begin(), serverViewModels_.end(),
                                     [](const auto& entry) { return entry.second->missingLines() > 0; }))
            return;
        auto work = [](QPointer<QMAppViewModel> self, std::shared_ptr<QMAppBackend> backend,
                       std::shared_ptr<SkippedOutput::Refill> refill) -> qm::async<void> {
            struct Running {
                std::shared_ptr<SkippedOutput::Refill> refill;
                ~Running() { refill->running = false; }
            } running{refill};
            do {
                refill->again = false;
                if (!self) co_return;
                std::vector<QMUUID> ids;
                for (const auto& [id, model] : self->serverViewModels_)
                    if (model->missingLines() > 0) ids.push_back(id);
                for (const auto& id : ids) {
                    auto* model = self->existingServerViewModel(id);
                    if (!model || model->missingLines() == 0) continue;
                    const auto place = model->gapPlace();
                    const auto shown = model->linesAfterGap();
                    const auto wanted = std::min<std::uint64_t>(
                        model->missingLines() + shown, static_cast<std::uint64_t>(QMDaemonService::maxLogLines));
                    auto asking = answerOf<QMDaemonResult::LogLines>(
                        backend,
                        QMDaemonCommand::logs(QMServiceRef::server(id), static_cast<std::int64_t>(wanted), false));
                    auto tail = co_await std::move(asking);
                    if (!self) co_return;
                    // Without an answer the note stays as it is.
                    if (auto* current = self->existingServerViewModel(id))
                        current->fillGap(place, tail ? tail->_0 : std::vector<std::string>{}, shown);
                }
            } while (refill->again && self && self->daemon_ == backend);
        };
        refill->running = true;
        keepTask(QMTask::spawn(work(QPointer<QMAppViewModel>(this), std::move(backend), std::move(refill))));
    };
    for (;;) {
        std::vector<QMEvent> batch;
        try {
            // The events that waited are read as one batch, to be compared
            // with the backlogs together.
            batch = co_await stream->nextBatch(std::max(eventBatch, waiting));
        } catch (const boost::system::system_error&) {
            co_return;  // cancelled: end silently
        }
        if (batch.empty()) break;
        std::vector<bool> shown;
        if (waiting > 0 && self) {
            shown = linesTheBacklogsShowed(batch, waiting);
            waiting = 0;
            consoleBacklogs_.clear();
        }
        // The place in the stream of the batch's first event.
        const std::uint64_t first = stream->taken() - batch.size();
        auto turnStarted = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (co_await qm::gui::isCancelled()) co_return;
            if (!self) co_return;
            if (std::chrono::steady_clock::now() - turnStarted > eventTurn) {
                co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
                if (co_await qm::gui::isCancelled() || !self) co_return;
                turnStarted = std::chrono::steady_clock::now();
            }
            noteGaps(first + i);
            if (i < shown.size() && shown[i]) continue;
            apply(batch[i]);
        }
        noteGaps(first + batch.size());
        if (stream->pending() == 0) refillGaps();
        // The window paints and takes input before the next batch.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        if (!self) co_return;
    }
    if (co_await qm::gui::isCancelled()) co_return;
    if (self) handleDaemonConnectionLost();
}

void QMAppViewModel::apply(const QMEvent& event) {
    std::visit(
        [this, &event](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, QMEvent::ProjectsChanged>) {
                // A list sent before this application's own updates were stored
                // would undo them for a while; it is read again once they are.
                if (projectUpdatesInFlight_ > 0)
                    projectsEventDeferred_ = true;
                else
                    setProjects(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::DatabaseChanged>) {
                bool replaced = false, moved = false;
                for (auto& database : databases_)
                    if (database.id == e._0.id) {
                        // Whether the engine moved off a taken port only its
                        // owner knows: its status says. The owner's check of its
                        // engines may move a record while the engine still
                        // starts, before the record says it runs: any move asks.
                        moved = database.port != e._0.port && e._0.type != QMDatabaseType::sqlite;
                        database = e._0;
                        replaced = true;
                        break;
                    }
                if (!replaced) databases_.push_back(e._0);
                qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
                if (moved) askAfterEngineMove();
            } else if constexpr (std::is_same_v<E, QMEvent::DatabasesChanged>) {
                setDatabases(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::ServerChanged>) {
                applyServer(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::NetworkChanged>) {
                applyStatus(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::LogLine>) {
                if (auto* server = std::get_if<QMServiceRef::Server>(&e._0.value))
                    if (auto* model = existingServerViewModel(server->projectID)) model->ingestConsoleLine(e.line);
            } else if constexpr (std::is_same_v<E, QMEvent::RequestLogged>) {
                recordProxyRequests(e);
            } else if constexpr (std::is_same_v<E, QMEvent::UpdateChecksChanged>) {
                setUpdateChecks(e._0);
            } else {
                if (onMailEvent) onMailEvent(event);
            }
        },
        event.value);
}

void QMAppViewModel::applyStatus(const QMFullStatus& status) {
    // First, so that whatever the projects' change shows already knows it.
    if (status.mail && onOwnerMailStatus) onOwnerMailStatus(*status.mail);
    // As with a projects event: a status read before this application's own
    // updates were stored would undo them; the projects are read again once
    // the last of them is answered.
    if (projectUpdatesInFlight_ > 0)
        projectsEventDeferred_ = true;
    else
        setProjects(status.projects);
    setDatabases(status.databases);
    if (status.enginePortMoves) noteEnginePortMoves(*status.enginePortMoves);
    for (const auto& record : status.servers) applyServer(record);
    applyNetwork(status.network);
}

void QMAppViewModel::applyServer(const QMServer& record) {
    daemonServers_[record.id] = record;
    qm::notifyProperty(this, &QMAppViewModel::daemonServersChanged);
    if (auto* model = existingServerViewModel(record.id)) model->setServer(record);
    reconcileWatch(record.id);
}

void QMAppViewModel::reconcileWatch(const QMUUID& projectID) {
    auto* project = storedProject(projectID);
    if (!project) return;
    auto* model = existingServerViewModel(projectID);
    if (!model) return;
    if (project->rebuildsOnFileChange() && model->status() != QMServerStatus::stopped)
        model->beginWatching(*project);
    else if (!model->isRestarting())
        model->endWatching();
}

void QMAppViewModel::applyNetwork(const QMNetworkStatus& network) {
    setDnsRunning(network.dnsRunning);
    setDnsPort(network.dnsPort);
    setProxyRunning(network.proxyRunning);
    setProxyTLSRunning(network.proxyTLSRunning);
    setTestRoutingEnabled(network.testRoutingEnabled);
    setTestRoutingPortConflict(network.testRoutingPortConflict);
    setTestRoutingExpectedPort(network.testRoutingExpectedPort);
    setHttpPortStatus(network.httpPortStatus);
    setHttpsPortStatus(network.httpsPortStatus);
    setConflictingProcesses(network.conflictingProcesses);
    setTestRoutingNeedsUpdate(network.testRoutingNeedsUpdate);
    setProxyHTTPPort(network.proxyHTTPPort.value_or(defaultProxyHTTPPort));
    setProxyTLSPort(network.proxyTLSPort.value_or(defaultProxyTLSPort));
}

void QMAppViewModel::recordProxyRequests(const QMEvent::RequestLogged& requests) {
    // The requests the owner could not send while this window was behind are
    // said in the console, as skipped output is.
    if (requests.cut)
        for (const auto& [projectID, count] : *requests.cut)
            if (auto* model = existingServerViewModel(projectID); model && count > 0)
                model->noteSkippedOutput(0, static_cast<std::uint64_t>(count));
    // A burst comes mostly from one project: its model is looked up once per run.
    QMServerViewModel* model = nullptr;
    std::optional<QMUUID> modelOf;
    requests.forEachEntry([&](const QMLogEntry& entry) {
        if (modelOf != entry.projectID) {
            modelOf = entry.projectID;
            auto* project = storedProject(entry.projectID);
            model = project ? serverViewModel(QMProject(*project)) : nullptr;
        }
        if (model) model->recordProxyEntry(entry);
    });
}

void QMAppViewModel::handleDaemonConnectionLost() {
    if (!daemon_) return;  // a second report of the same loss
    disconnectFromDaemon();
    if (onDaemonConnectionLost) onDaemonConnectionLost();
}

void QMAppViewModel::servicesStopped() {
    bool changed = false;
    for (auto& database : databases_)
        if (database.status == QMDatabaseStatus::stopping) {
            database.status = QMDatabaseStatus::stopped;
            changed = true;
        }
    if (changed) qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
}

void QMAppViewModel::disconnectFromDaemon(bool servicesStopping) {
    daemonEventTask_.cancel();
    daemonEventTask_ = QMTask{};
    ++engineMoveAsks_;
    engineMoveAsk_ = EngineMoveAsk::idle;
    if (!daemon_) return;
    // The owner of the services is let go of because it stopped them (a
    // shutdown for an uninstall, say), or went: what it ran no longer runs,
    // and the state stops saying it does.
    setDaemon(nullptr);
    for (auto& [id, model] : serverViewModels_) model->daemonDidDisconnect();
    daemonServers_.clear();
    qm::notifyProperty(this, &QMAppViewModel::daemonServersChanged);
    bool changed = false;
    for (auto& database : databases_)
        if (database.status == QMDatabaseStatus::starting || database.status == QMDatabaseStatus::running ||
            database.status == QMDatabaseStatus::stopping) {
            const auto status = servicesStopping ? QMDatabaseStatus::stopping : QMDatabaseStatus::stopped;
            changed = changed || database.status != status;
            database.status = status;
        }
    if (changed) qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
    setDnsRunning(false);
    setProxyRunning(false);
    setProxyTLSRunning(false);
    setTestRoutingEnabled(false);
}

void QMAppViewModel::sendInBackground(QMDaemonCommand command) {
    auto backend = daemon_;
    if (!backend) return;
    auto work = [](std::shared_ptr<QMAppBackend> backend, QMDaemonCommand command) -> qm::async<void> {
        try {
            co_await backend->send(std::move(command));
        } catch (...) {
            // The reply and any error are ignored: the owner's events tell.
        }
    };
    keepTask(QMTask::spawn(work(backend, std::move(command))));
}
