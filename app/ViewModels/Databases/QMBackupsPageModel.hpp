#pragma once

// The state and operations of the Backups page: every PostgreSQL and MySQL
// database's snapshots, a backup of one database (then pruned to the stored
// retention, read through the backup schedule, never below 1), a sweep over
// all of them through the scheduler, restores after a confirmation, and the
// page's outcome line and failure alert.

#include <QObject>

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMDatabase.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMAppViewModel;
class QMBackupSweepSource;
class QMDatabaseViewModel;
class QMPreferenceStore;

struct QMRestoreRequest {
    QMDatabase database;
    QMBackupFile file;
    bool operator==(const QMRestoreRequest&) const = default;
};

class QMBackupsPageModel : public QObject {
    Q_OBJECT
public:
    QMBackupsPageModel(QMAppViewModel* appVM, QMDatabaseViewModel* dbVM, QMBackupSweepSource* scheduler,
                       QMPreferenceStore& settings, QObject* parent = nullptr);

    // The databases that can be dumped, by name in the Finder's order
    // (case-insensitive, digits by value), equal names in stored order.
    std::vector<QMDatabase> backable() const;
    const std::vector<QMBackupFile>& backups(const QMUUID& id) const;
    std::size_t totalCount() const;
    QString countText() const;
    QString scheduleText() const;
    bool backupEnabled() const;
    bool isWorking(const QMUUID& id) const { return working_.count(id) > 0; }
    bool backingUpAll() const { return backingUpAll_; }
    bool canBackUpAll() const;
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<std::string>& failure() const { return failure_; }
    // The failure alert's title: "Backup Failed" or "Restore Failed".
    QString failureTitle() const;
    const std::optional<QMRestoreRequest>& restoreTarget() const { return restoreTarget_; }
    QMBackupSweepSource* scheduler() const { return scheduler_; }
    QMAppViewModel* appViewModel() const { return appVM_; }
    QMPreferenceStore& settings() const { return settings_; }

    void reload();
    void startBackUp(const QMDatabase& database);
    void startBackUpAll();
    void requestRestore(QMRestoreRequest request);
    void cancelRestore();
    void confirmRestore();
    void clearFailure();
    void deleteBackup(const QMBackupFile& file);

    qm::async<void> backUp(QMDatabase database);
    qm::async<void> restore(QMRestoreRequest request);
    qm::async<void> backUpAll();

    ~QMBackupsPageModel() override { *alive_ = false; }

Q_SIGNALS:
    void changed();

private:
    void detach(qm::async<void> work);

    QMAppViewModel* appVM_;
    QMDatabaseViewModel* dbVM_;
    QMBackupSweepSource* scheduler_;
    QMPreferenceStore& settings_;
    std::shared_ptr<QMBackupService> service_;
    // False once the model is gone: an operation that had not started yet then never does.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::map<QMUUID, std::vector<QMBackupFile>> backups_;
    std::set<QMUUID> working_;
    bool backingUpAll_ = false;
    std::optional<std::string> message_;
    std::optional<std::string> failure_;
    bool restoreFailed_ = false;  // `failure_` is a restore's
    std::optional<QMRestoreRequest> restoreTarget_;
};
