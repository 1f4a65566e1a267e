/*
 * Carries out operations on database records as coroutines and writes what came of them back into
 * the application state. Each operation first asks the state for a daemon backend: with one, the
 * work is handed over as a command or a daemon call; without one, onService runs a call on the
 * engine service and the result is stored here. The state and this model may both be destroyed
 * during a co_await, so the in-process paths hold QPointers and check them before touching either
 * again. A start also brings linked projects' variables and the ports of the engine's other
 * records into line. The health loop compares the records with the live engines between such
 * operations.
 */
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Models/Env/QMEnvVarMerge.hpp"
#include "Services/Async/QMFailureText.hpp"
#include "Models/QMDaemonUnsupported.hpp"
#include "Services/Databases/Engines/QMDatabaseError.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <set>

namespace {

// Sends a command to the owner of the services; the reply and its errors are
// not used (the owner's events bring the outcome).
qm::async<void> sendIgnoringReply(std::shared_ptr<QMAppBackend> backend, QMDaemonCommand command) {
    try {
        co_await backend->send(std::move(command));
    } catch (...) {
        // Cancellation has to pass through, or a cancelled task would carry on as if the command
        // had been sent.
        if (qm::gui::isCancellation(std::current_exception())) throw;
    }
}

// Leaves the record in error with the failure's text; answers whether there
// was a failure.
bool recordFailure(QMDatabase record, const std::optional<std::string>& failure, QMAppViewModel& state) {
    // An empty failure means success and leaves the state untouched, so callers can go on to write
    // their own outcome.
    if (!failure) return false;
    record.status = QMDatabaseStatus::error;
    record.errorMessage = failure;
    state.updateDatabase(std::move(record));
    return true;
}

// Returns a copy, so the answer stays usable after the state's list changes; nullopt when no
// record has the id.
std::optional<QMDatabase> storedRecord(const QMAppViewModel& state, const QMUUID& id) {
    for (const auto& stored : state.databases())
        if (stored.id == id) return stored;
    return std::nullopt;
}

}  // namespace

QMDatabaseViewModel::QMDatabaseViewModel(QObject* parent) : QObject(parent) {}

// The poll ends first; the engine service goes before a kit thread of the
// model's own (work still queued there holds the service until it ends).
QMDatabaseViewModel::~QMDatabaseViewModel() = default;

// Has to come before the first operation: service() hands the executor to the engine service once,
// when it makes it, and does not make it again.
void QMDatabaseViewModel::setKitExecutor(qm::Executor executor) { kit_.set(std::move(executor)); }

qm::Executor QMDatabaseViewModel::kit() { return kit_.get(); }

std::shared_ptr<QMDatabaseService> QMDatabaseViewModel::service() {
    // Made on first use, over the state folder as it is then.
    if (!service_) service_ = std::make_shared<QMDatabaseService>(kit(), QMSupportDirectory::url());
    return service_;
}

// Wraps one service call in a coroutine and awaits it on the kit executor. A failure in the call
// is thrown to the awaiting operation, which decides whether to record it or pass it on. Members
// are read only before the wait, so the caller has to check afterwards that the model still
// exists.
template <class T, class Call>
qm::async<T> QMDatabaseViewModel::onService(Call call) {
    // Every awaited operation is a named local (see Core/Async.hpp on g++ 12).
    auto run = [](std::shared_ptr<QMDatabaseService> service, Call call) -> qm::async<T> {
        auto operation = call(*service);
        if constexpr (std::is_void_v<T>)
            co_await std::move(operation);
        else
            co_return co_await std::move(operation);
    };
    // The lambda captures nothing and takes the service and the call as parameters, so both live
    // in its coroutine frame. That keeps the service alive until the operation ends, even if the
    // model goes away first.
    auto operation = run(service(), std::move(call));
    auto waiting = qm::gui::awaitOn(kit(), std::move(operation));
    if constexpr (std::is_void_v<T>)
        co_await std::move(waiting);
    else
        co_return co_await std::move(waiting);
}

// ---- Start, stop, ensure

qm::async<void> QMDatabaseViewModel::startDatabase(QMDatabase database, QMAppViewModel* state) {
    if (!state) co_return;
    // Without an owner, a state that takes no changes (an observer's) starts
    // no engine it could not record.
    if (!state->daemon()) state->requireOwnerForChanges();
    // Set before anything is awaited, in both modes, so the record shows the start while the
    // engine or the owner is still working.
    state->setDatabaseStatusLocally(database.id, QMDatabaseStatus::starting);
    if (auto backend = state->daemon()) {
        auto command = QMDaemonCommand::startDatabase(database.id);
        co_await sendIgnoringReply(backend, std::move(command));
        co_return;
    }
    auto starting = startInProcess(std::move(database), state);
    co_await std::move(starting);
}

// Works through the engine in a fixed order: initialize it if needed, read its port, start it. The
// first step that throws skips the rest, and the record ends in error with that text.
qm::async<void> QMDatabaseViewModel::startInProcess(QMDatabase database, QMAppViewModel* state) {
    // The coroutine holds raw pointers to the model and the state; these guards turn null if
    // either is destroyed while it waits.
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    auto copy = database;
    copy.status = QMDatabaseStatus::starting;
    // Drops the error of an earlier attempt, so a start that succeeds does not store the old text
    // again.
    copy.errorMessage.reset();
    const auto type = copy.type;
    std::optional<std::string> failure;
    try {
        auto asking = onService<bool>([type](QMDatabaseService& s) { return s.isInitialized(type); });
        const bool initialized = co_await std::move(asking);
        if (!initialized) {
            auto initializing = onService<void>([type](QMDatabaseService& s) { return s.initialize(type); });
            co_await std::move(initializing);
        }
        // Asked after initializing and before starting, so the record handed to start carries the
        // engine's port. A record drafted with 5432 whose engine is set to 5433 is started and
        // stored with 5433. SQLite keeps the port it came with.
        if (type != QMDatabaseType::sqlite) {
            auto porting = onService<std::int64_t>([type](QMDatabaseService& s) { return s.clusterPort(type); });
            copy.port = co_await std::move(porting);
        }
        auto started = copy;
        auto starting = onService<void>([started](QMDatabaseService& s) { return s.start(started); });
        co_await std::move(starting);
    } catch (...) {
        // Only the text is kept here; writing it waits until the guards below show that the state
        // still exists.
        failure = qm::gui::failureText(std::current_exception());
    }
    // Has to come before recordFailure, which dereferences the raw state pointer.
    if (!self || !guard) co_return;
    if (recordFailure(copy, failure, *state)) co_return;
    copy.status = QMDatabaseStatus::running;
    // The started record is stored first, then its variables are renewed, and only then do the
    // engine's other records follow its port.
    state->updateDatabase(copy);
    state->setEngineStatus(copy, QMDatabaseStatus::running);
    syncEnvVars(copy, state);
    followEnginePort(copy, state);
    // Told only when the engine found its port taken, not when a record
    // merely joins the port its engine is set to.
    if (auto taken = service()->takenPort(type)) state->noteEnginePortMoves({{type, *taken, copy.port}});
}

void QMDatabaseViewModel::followEnginePort(const QMDatabase& started, QMAppViewModel* state) {
    if (started.type == QMDatabaseType::sqlite) return;
    // The engine's other databases are on the port it listens on now, which
    // moved when the one they knew was taken.
    for (auto other : state->databases()) {
        // Skips other engines, the record just started and records already on the right port. With
        // the engine on 5433, a sibling at 5432 is moved and its projects' variables are renewed,
        // while one at 5433 causes no update.
        if (other.type != started.type || other.id == started.id || other.port == started.port) continue;
        other.port = started.port;
        state->updateDatabase(other);
        syncEnvVars(other, state);
    }
}

qm::async<void> QMDatabaseViewModel::stopDatabase(QMDatabase database, QMAppViewModel* state) {
    if (!state) co_return;
    if (!state->daemon()) state->requireOwnerForChanges();
    state->setDatabaseStatusLocally(database.id, QMDatabaseStatus::stopping);
    if (auto backend = state->daemon()) {
        auto command = QMDaemonCommand::stopDatabase(database.id);
        co_await sendIgnoringReply(backend, std::move(command));
        co_return;
    }
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    auto copy = database;
    copy.errorMessage.reset();
    std::optional<std::string> failure;
    try {
        // The service gets the record as it was passed in; the copy with its error cleared is kept
        // for the state.
        auto stopping = onService<void>([database](QMDatabaseService& s) { return s.stop(database); });
        co_await std::move(stopping);
    } catch (...) {
        failure = qm::gui::failureText(std::current_exception());
    }
    if (!self || !guard) co_return;
    // A failed stop is stored as an error and returns here, so the record is not marked stopped
    // when the stop did not succeed.
    if (recordFailure(copy, failure, *state)) co_return;
    copy.status = QMDatabaseStatus::stopped;
    state->updateDatabase(copy);
    state->setEngineStatus(copy, QMDatabaseStatus::stopped);
}

qm::async<void> QMDatabaseViewModel::ensureDatabaseRunning(QMDatabase database, QMAppViewModel* state) {
    if (database.type == QMDatabaseType::sqlite || !state) co_return;
    if (state->daemon()) {
        // The caller's record may be out of date, so the stored status decides; the passed record
        // counts only when the state has none with this id.
        const auto stored = storedRecord(*state, database.id).value_or(database);
        if (stored.status != QMDatabaseStatus::running) {
            auto starting = startDatabase(std::move(database), state);
            co_await std::move(starting);
        }
        co_return;
    }
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    const auto type = database.type;
    auto live = QMDatabaseStatus::stopped;
    std::int64_t port = database.port;
    try {
        auto reading = onService<QMDatabaseStatus>([type](QMDatabaseService& s) { return s.status(type); });
        live = co_await std::move(reading);
        // Only a running engine is asked for its port here; for one that is not, startInProcess
        // reads the port itself.
        if (live == QMDatabaseStatus::running) {
            auto porting = onService<std::int64_t>([type](QMDatabaseService& s) { return s.clusterPort(type); });
            port = co_await std::move(porting);
        }
    } catch (...) {
        // An engine whose state cannot be read is started like a stopped one,
        // which records what goes wrong.
        qm::gui::failureText(std::current_exception());
        // Needed even though live began as stopped: the status may have read as running before the
        // port call threw. Without this the record would be stored as running with a port nobody
        // confirmed.
        live = QMDatabaseStatus::stopped;
    }
    if (!self || !guard) co_return;
    if (live != QMDatabaseStatus::running) {
        auto starting = startDatabase(std::move(database), state);
        co_await std::move(starting);
        co_return;
    }
    // The engine already runs, so nothing is started; the record only catches up with its status
    // and port, and its projects with the variables.
    auto copy = database;
    copy.status = QMDatabaseStatus::running;
    copy.errorMessage.reset();
    copy.port = port;
    state->updateDatabase(copy);
    state->setEngineStatus(copy, QMDatabaseStatus::running);
    syncEnvVars(copy, state);
}

std::vector<QMDatabase> QMDatabaseViewModel::onePerEngine(const std::vector<QMDatabase>& databases) {
    std::vector<QMDatabase> engines;
    std::set<QMDatabaseType> seen;
    for (const auto& database : databases) {
        if (database.type == QMDatabaseType::sqlite) continue;
        // insert reports true in second only the first time a type is seen. Records A and B of one
        // type followed by C of another give A and C.
        if (seen.insert(database.type).second) engines.push_back(database);
    }
    return engines;
}

qm::async<void> QMDatabaseViewModel::startAllEngines(QMAppViewModel* state) {
    if (!state) co_return;
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    // onePerEngine returns a list of its own, so the loop is not disturbed when the starts below
    // change the state's records.
    for (auto database : onePerEngine(state->databases())) {
        if (!self || !guard) co_return;
        if (database.status == QMDatabaseStatus::running) continue;
        auto starting = startDatabase(std::move(database), state);
        // Awaited before the next engine's turn. In process, an engine that fails to start has its
        // error recorded, and the loop goes on to the next.
        co_await std::move(starting);
    }
}

qm::async<void> QMDatabaseViewModel::stopAllEngines(QMAppViewModel* state) {
    if (!state) co_return;
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    for (auto database : onePerEngine(state->databases())) {
        if (!self || !guard) co_return;
        // The status comes from the list taken before the first stop, and only the first record of
        // each engine is looked at.
        if (database.status != QMDatabaseStatus::running) continue;
        auto stopping = stopDatabase(std::move(database), state);
        co_await std::move(stopping);
    }
}

// ---- Provisioning and credentials

qm::async<bool> QMDatabaseViewModel::isInstalled(QMDatabaseType type) {
    auto asking = onService<bool>([type](QMDatabaseService& s) { return s.isInstalled(type); });
    co_return co_await std::move(asking);
}

qm::async<void> QMDatabaseViewModel::requireEngine(QMDatabaseType type, QMAppViewModel* state) {
    // The refusals come before the engine is asked anything, so a caller that gets one has changed
    // nothing. The state must not be null here; both callers check that first.
    if (state->isDaemonMode()) throw QMDaemonUnsupported("In-process provisioning");
    // Nothing is made that a state taking no changes could not record.
    if (!state->daemon()) state->requireOwnerForChanges();
    // SQLite has no engine to look for, so it passes once the state is known to take changes.
    if (type == QMDatabaseType::sqlite) co_return;
    auto asking = isInstalled(type);
    const bool installed = co_await std::move(asking);
    if (!installed) throw QMDatabaseError::serviceNotInstalled(type);
}

qm::async<void> QMDatabaseViewModel::provision(QMDatabase database, QMProject project, QMAppViewModel* state) {
    if (!state) co_return;
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    // Awaited outside any try block, so a refusal reaches the caller before the record's status is
    // touched.
    auto checking = requireEngine(database.type, state);
    co_await std::move(checking);
    if (!self || !guard) co_return;
    if (state->daemon()) {
        // The services run in this process: their own provisioning names,
        // creates and links the database; a record stored beforehand here is
        // replaced by the one it reports.
        state->setDatabases([&] {
            auto list = state->databases();
            std::erase_if(list, [&](const QMDatabase& d) { return d.id == database.id; });
            return list;
        }());
        auto provisioning = state->daemonProvisionDatabase(database.type, database.type == QMDatabaseType::redis,
                                                           std::move(project), database.username, database.password);
        co_await std::move(provisioning);
        co_return;
    }
    auto starting = database;
    starting.status = QMDatabaseStatus::starting;
    state->updateDatabase(starting);

    // Stays empty only when the call threw, and then failure is set; the return after
    // recordFailure is what allows result to be dereferenced below.
    std::optional<QMProvisionResult> result;
    std::optional<std::string> failure;
    try {
        auto provisioning = onService<QMProvisionResult>([database](QMDatabaseService& s) { return s.provision(database); });
        result = co_await std::move(provisioning);
    } catch (...) {
        failure = qm::gui::failureText(std::current_exception());
    }
    if (!self || !guard) co_return;
    if (recordFailure(starting, failure, *state)) co_return;
    auto provisioned = result->database;
    provisioned.status = QMDatabaseStatus::running;
    // A new database is made on the port its engine has: the port it was
    // drafted with is no port that it moved from.
    auto drafted = state->databases();
    // With a draft on 5432 and an engine on 5433, the list is first stored with 5433, so the
    // updateDatabase that follows finds no change of port to report.
    for (auto& record : drafted)
        if (record.id == provisioned.id) record.port = provisioned.port;
    state->setDatabases(std::move(drafted));
    state->updateDatabase(provisioned);
    // Variables the project already holds (by key) are left as they are.
    for (const auto& variable : result->envVars) {
        // Variables added in earlier rounds are in the list searched here too, so a key that
        // appears twice in the result is added once, with its first value.
        bool present = false;
        for (const auto& existing : project.environmentVariables) present = present || existing.key == variable.key;
        if (!present) project.environmentVariables.push_back(variable);
    }
    state->updateProject(std::move(project));
}

qm::async<void> QMDatabaseViewModel::provisionStandalone(QMDatabase database, QMAppViewModel* state) {
    if (!state) co_return;
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    auto checking = requireEngine(database.type, state);
    co_await std::move(checking);
    if (!self || !guard) co_return;
    if (state->daemon()) {
        // The services run in this process: they create and store it.
        auto creating = state->daemonCreateDatabase(database.databaseName.value_or(database.name), database.type,
                                                    std::nullopt, database.username, database.password);
        co_await std::move(creating);
        co_return;
    }
    // There is no try block and no record stored beforehand: a failure goes to the caller and
    // leaves the state as it was, since addDatabase runs only after success.
    auto provisioning =
        onService<QMProvisionResult>([database](QMDatabaseService& s) { return s.provision(database); });
    auto result = co_await std::move(provisioning);
    if (!self || !guard) co_return;
    auto provisioned = result.database;
    provisioned.status = QMDatabaseStatus::running;
    state->addDatabase(std::move(provisioned));
}

qm::async<void> QMDatabaseViewModel::updateCredentials(QMDatabase database, QMAppViewModel* state) {
    if (!state) co_return;
    if (!state->daemon()) state->requireOwnerForChanges();
    if (auto backend = state->daemon()) {
        // The owner of the services weighs the change (Redis's records share
        // one password rule); a refusal reaches the caller, which shows it,
        // and the window's record follows the owner's event, not the ask.
        auto command = QMDaemonCommand::updateDatabase(std::move(database));
        co_await backend->send(std::move(command));
        co_return;
    }
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    std::optional<std::string> failure;
    // The login the record had: the new one takes over what it owned.
    std::optional<std::string> previousLogin;
    // Read before the new credentials are applied and stored, because updateDatabase below
    // replaces the record. Stays empty when the state has no record with this id.
    for (const auto& known : state->databases())
        if (known.id == database.id) previousLogin = known.username;
    try {
        auto applying = onService<void>(
            [database, previousLogin](QMDatabaseService& s) { return s.applyCredentials(database, previousLogin); });
        co_await std::move(applying);
    } catch (...) {
        failure = qm::gui::failureText(std::current_exception());
    }
    if (!self || !guard) co_return;
    auto copy = database;
    if (recordFailure(copy, failure, *state)) co_return;
    copy.errorMessage.reset();
    state->updateDatabase(copy);
    // Projects get the new login only after the engine has accepted it; a failure has already
    // returned above.
    syncEnvVars(database, state);
}

// ---- Connection variables

void QMDatabaseViewModel::syncEnvVars(const QMDatabase& database, QMAppViewModel* state) {
    // A copy of the list, because updateProject changes the state's projects while this loop runs.
    const auto projects = state->projects();
    for (auto project : projects) {
        // A project can link a database through either field, so both have to differ before it is
        // skipped.
        if (project.databaseID != database.id && project.redisID != database.id) continue;
        const bool changed = qm::env::give(project.environmentVariables,
                                           QMDatabaseService::generateEnvVars(database, project.path), database,
                                           project.path);
        // Projects whose variables already match are not written, which spares the state an update
        // for each of them.
        if (changed) state->updateProject(std::move(project));
    }
}

// ---- Health checks

void QMDatabaseViewModel::startHealthChecks(QMAppViewModel* state) {
    // A valid task means a loop is already running, and a second one would poll the engines twice.
    // The interval is handed over at the start, so a later change of it applies from the next
    // start.
    if (pollingTask_.isValid() || !state || state->daemon()) return;
    pollingTask_ = QMTask::spawn(healthLoop(this, state, healthCheckInterval_));
    Q_EMIT pollingTaskChanged();
}

void QMDatabaseViewModel::stopHealthChecks() {
    if (!pollingTask_.isValid()) return;
    pollingTask_ = QMTask();
    // Emitted after the task is replaced, so that listeners reading isHealthChecking get the new
    // value.
    Q_EMIT pollingTaskChanged();
}

// Static and given QPointers, so the loop itself does not depend on a live this between passes.
qm::async<void> QMDatabaseViewModel::healthLoop(QPointer<QMDatabaseViewModel> self, QPointer<QMAppViewModel> state,
                                                std::chrono::milliseconds interval) {
    for (;;) {
        auto waiting = qm::gui::sleep(interval);
        co_await std::move(waiting);
        // Checked after the sleep, so a loop cancelled while it waited begins no further pass.
        if (co_await qm::gui::isCancelled()) co_return;
        if (!self || !state) continue;
        auto pass = self->refreshStatuses(state.data());
        // The pass is awaited before the next sleep, so passes do not overlap: with a 5 s
        // interval, a pass that takes 2 s puts 7 s between two starts.
        co_await std::move(pass);
    }
}

qm::async<void> QMDatabaseViewModel::refreshStatuses(QMAppViewModel* state) {
    QPointer<QMDatabaseViewModel> self(this);
    QPointer<QMAppViewModel> guard(state);
    // A copy, since the state's list may change while the loop waits for an engine.
    const auto records = state->databases();
    for (const auto& record : records) {
        if (record.type == QMDatabaseType::sqlite) continue;
        const auto type = record.type;
        QMDatabaseStatus live;
        try {
            auto reading = onService<QMDatabaseStatus>([type](QMDatabaseService& s) { return s.status(type); });
            live = co_await std::move(reading);
        } catch (...) {
            qm::gui::failureText(std::current_exception());
            // An engine that cannot be read says nothing about its record, so the record keeps its
            // status until a later pass.
            continue;
        }
        if (!self || !guard) co_return;
        // A record caught between states belongs to the operation that set it so; writing the live
        // status now could show the old state in the middle of a start or stop.
        if (record.status == QMDatabaseStatus::starting || record.status == QMDatabaseStatus::stopping) continue;
        const auto settled = record.settled(live);
        // Nothing is written when the record already agrees, so a pass over steady engines causes
        // no updates.
        if (settled == record) continue;
        try {
            state->updateDatabase(settled);
        } catch (const std::exception&) {
            // A read-only state takes no changes; the next pass tries again.
        }
    }
}
