#pragma once

// The state and operations of the backup sheet of one database: its
// snapshots (newest first), backing up, restoring from a snapshot or from a
// chosen .sql file (one the restore would refuse is said so at once; every
// restore is confirmed), deleting a snapshot.
// An operation started here runs to its end even when the sheet closes.

#include <QObject>

#include "Core/Async.hpp"
#include "Models/QMDatabase.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"


#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMAppViewModel;
class QMDatabaseViewModel;

class QMBackupSheetModel : public QObject {
    Q_OBJECT
public:
    QMBackupSheetModel(QMDatabase database, QMAppViewModel* appVM, QMDatabaseViewModel* dbVM,
                       QObject* parent = nullptr);

    const QMDatabase& database() const { return database_; }
    const std::vector<QMBackupFile>& backups() const { return backups_; }
    bool working() const { return working_; }
    const std::optional<std::string>& status() const { return status_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // The dump waiting for the developer's confirmation, and whether it is a
    // file the developer chose rather than one of the snapshots.
    const std::optional<std::filesystem::path>& restoreTarget() const { return restoreTarget_; }
    bool restoreTargetIsChosenFile() const { return restoreTargetIsChosenFile_; }
    QMBackupService& service() { return *service_; }

    void reloadList();
    void requestRestore(std::filesystem::path dump, bool chosenFile = false);
    void cancelRestore();
    // Restores the confirmed dump.
    void confirmRestore();
    // A file the developer chose: put up for confirmation unless the restore
    // would refuse it (which is said instead).
    void chooseFile(std::filesystem::path file);
    void deleteBackup(const std::filesystem::path& file);
    void startBackUp();

    qm::async<void> backUpNow();
    qm::async<void> restore(std::filesystem::path dump);
    qm::async<void> checkChosenFile(std::filesystem::path file);

    ~QMBackupSheetModel() override { *alive_ = false; }

Q_SIGNALS:
    void changed();

private:
    void begin();
    void detach(qm::async<void> work);

    QMDatabase database_;
    QMAppViewModel* appVM_;
    QMDatabaseViewModel* dbVM_;
    std::shared_ptr<QMBackupService> service_;
    // False once the model is gone: an operation that had not started yet then never does.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<QMBackupFile> backups_;
    bool working_ = false;
    std::optional<std::string> status_;
    std::optional<std::string> errorMessage_;
    std::optional<std::filesystem::path> restoreTarget_;
    bool restoreTargetIsChosenFile_ = false;
};
