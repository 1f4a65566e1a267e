#pragma once

// The application's one model for acting on local databases: starting and
// stopping engines, provisioning, applying changed credentials, keeping the
// connection variables of linked projects in step, and, while this process
// drives the engines itself, a status poll every 5 seconds.
//
// It keeps no list of its own: every operation takes a record and the
// application state and writes every outcome back through the state's
// operations. The mode is chosen when an operation runs:
//
// - the state has an owner of the services (`daemon()`, the daemon or the
//   services run in this process): a command is sent and its reply is not
//   used; the owner's events bring the records' later states. Provisioning
//   is handed to the services run in this process, and refused in daemon
//   mode (the sheets send the daemon its own commands);
// - no owner: the model drives its own engine service (over the state
//   folder, on the kit thread) and writes running, stopped, error with its
//   text, new ports and connection variables into the records itself.
//
// No operation throws to the views except the two provisioning ones, and,
// without an owner, start, stop and credentials when the state takes no
// changes (an observer's window): they refuse before touching an engine.

#include "Core/Async.hpp"
#include "Services/Async/QMKitExecutorSlot.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QMAppViewModel;
class QMDatabaseService;

class QMDatabaseViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isHealthChecking READ isHealthChecking NOTIFY pollingTaskChanged)

public:
    explicit QMDatabaseViewModel(QObject* parent = nullptr);
    ~QMDatabaseViewModel() override;

    // The thread the engine service runs on (the application's kit thread);
    // without one the model starts a thread of its own when it first needs it.
    void setKitExecutor(qm::Executor executor);
    // Pause between two health passes; 5 s unless a test chooses.
    void setHealthCheckInterval(std::chrono::milliseconds interval) { healthCheckInterval_ = interval; }

    // Makes sure the engine of a record runs, starting it only when needed.
    // SQLite needs nothing.
    qm::async<void> ensureDatabaseRunning(QMDatabase database, QMAppViewModel* state);
    qm::async<void> startDatabase(QMDatabase database, QMAppViewModel* state);
    qm::async<void> stopDatabase(QMDatabase database, QMAppViewModel* state);
    // Start every engine whose first database is not running / stop every
    // engine whose first database runs, one after another.
    qm::async<void> startAllEngines(QMAppViewModel* state);
    qm::async<void> stopAllEngines(QMAppViewModel* state);
    // The first database of each engine type, in list order; SQLite left out.
    static std::vector<QMDatabase> onePerEngine(const std::vector<QMDatabase>& databases);

    // Creates the record's database in its engine (the record is already in
    // the state) and stores the project as given, linked to it, with the
    // connection variables it lacks. Throws QMDaemonUnsupported in daemon mode
    // and QMDatabaseError::serviceNotInstalled without the engine; any other
    // failure ends in the record (error with its text). With the services run
    // in this process they provision, name and link it (their failure is
    // thrown).
    qm::async<void> provision(QMDatabase database, QMProject project, QMAppViewModel* state);
    // Creates a database that belongs to no project and adds its record; the
    // same refusals, and the engine's failure is thrown too.
    qm::async<void> provisionStandalone(QMDatabase database, QMAppViewModel* state);
    // Applies a record's edited user name and password.
    qm::async<void> updateCredentials(QMDatabase database, QMAppViewModel* state);
    // Whether the engine type can be used here.
    qm::async<bool> isInstalled(QMDatabaseType type);

    // The status poll; started only when the state has no owner of the
    // services, and once. The first pass comes one interval after the start.
    void startHealthChecks(QMAppViewModel* state);
    void stopHealthChecks();
    bool isHealthChecking() const { return pollingTask_.isValid(); }

Q_SIGNALS:
    void pollingTaskChanged();

private:
    qm::Executor kit();
    std::shared_ptr<QMDatabaseService> service();
    // One call into the engine service on the kit thread, awaited from the GUI.
    template <class T, class Call>
    qm::async<T> onService(Call call);

    qm::async<void> startInProcess(QMDatabase database, QMAppViewModel* state);
    qm::async<void> refreshStatuses(QMAppViewModel* state);
    static qm::async<void> healthLoop(QPointer<QMDatabaseViewModel> self, QPointer<QMAppViewModel> state,
                                      std::chrono::milliseconds interval);
    void syncEnvVars(const QMDatabase& database, QMAppViewModel* state);
    void followEnginePort(const QMDatabase& started, QMAppViewModel* state);
    qm::async<void> requireEngine(QMDatabaseType type, QMAppViewModel* state);

    QMKitExecutorSlot kit_;
    std::shared_ptr<QMDatabaseService> service_;
    QMTask pollingTask_;
    std::chrono::milliseconds healthCheckInterval_{5000};
};
