/*
 * Runs the backup sheet of one database. The start and confirm methods mark the model as working
 * and detach a coroutine, which awaits `qm::backups`, writes the outcome into `status_` or
 * `errorMessage_` and emits `changed`. `working_` keeps a second backup or restore from starting
 * through them. After a wait the coroutines test a QPointer before touching members, because the
 * sheet may have closed meanwhile.
 */
#include "ViewModels/Databases/QMBackupSheetModel.hpp"

#include "ViewModels/Databases/QMBackupWork.hpp"
#include "ViewModels/Databases/QMKitWork.hpp"

#include <QPointer>

namespace fs = std::filesystem;

QMBackupSheetModel::QMBackupSheetModel(QMDatabase database, QMAppViewModel* appVM, QMDatabaseViewModel* dbVM,
                                       QObject* parent)
    : QObject(parent),
      database_(std::move(database)),
      appVM_(appVM),
      dbVM_(dbVM),
      service_(std::make_shared<QMBackupService>()) {
    backups_ = service_->backups(database_);
}

// No handle is kept, so nothing here cancels the work once it has begun.
void QMBackupSheetModel::detach(qm::async<void> work) {
    QMTask::spawn(qm::gui::whileAlive(alive_, std::move(work))).detach();
}

void QMBackupSheetModel::reloadList() {
    backups_ = service_->backups(database_);
    Q_EMIT changed();
}

void QMBackupSheetModel::requestRestore(fs::path dump, bool chosenFile) {
    restoreTarget_ = std::move(dump);
    restoreTargetIsChosenFile_ = chosenFile;
    Q_EMIT changed();
}

void QMBackupSheetModel::cancelRestore() {
    if (!restoreTarget_) return;
    restoreTarget_.reset();
    Q_EMIT changed();
}

void QMBackupSheetModel::confirmRestore() {
    // While another operation runs, the target stays put and can be confirmed later.
    if (!restoreTarget_ || working_) return;
    auto dump = *restoreTarget_;
    restoreTarget_.reset();
    // Marked as working before the coroutine is spawned, so that a second click is refused at
    // once. The coroutine calls `begin` again for callers that await it directly.
    begin();
    detach(restore(std::move(dump)));
}

void QMBackupSheetModel::chooseFile(fs::path file) { detach(checkChosenFile(std::move(file))); }

void QMBackupSheetModel::deleteBackup(const fs::path& file) {
    // With an error code `remove` does not throw; a file that could not be deleted simply shows up
    // again in the list read next.
    std::error_code ignored;
    fs::remove(file, ignored);
    reloadList();
}

void QMBackupSheetModel::startBackUp() {
    if (working_) return;
    begin();
    detach(backUpNow());
}

void QMBackupSheetModel::begin() {
    working_ = true;
    errorMessage_.reset();
    status_.reset();
    Q_EMIT changed();
}

qm::async<void> QMBackupSheetModel::backUpNow() {
    QPointer<QMBackupSheetModel> self(this);
    begin();
    auto operation = qm::backups::backUp(appVM_, dbVM_, service_, database_);
    const auto failure = co_await std::move(operation);
    if (!self) co_return;
    if (failure) {
        errorMessage_ = failure;
    } else {
        backups_ = service_->backups(database_);
        status_ = "Backup created.";
    }
    working_ = false;
    Q_EMIT changed();
}

qm::async<void> QMBackupSheetModel::restore(fs::path dump) {
    QPointer<QMBackupSheetModel> self(this);
    begin();
    auto operation = qm::backups::restore(appVM_, dbVM_, service_, database_, dump);
    const auto failure = co_await std::move(operation);
    if (!self) co_return;
    if (failure)
        errorMessage_ = failure;
    else
        status_ = "Restored from " + dump.filename().string() + ".";
    working_ = false;
    Q_EMIT changed();
}

qm::async<void> QMBackupSheetModel::checkChosenFile(fs::path file) {
    QPointer<QMBackupSheetModel> self(this);
    auto operation = qm::backups::refusal(appVM_, database_, file);
    const auto problem = co_await std::move(operation);
    if (!self) co_return;
    if (problem) {
        // An earlier success text would otherwise stand beside the refusal.
        status_.reset();
        errorMessage_ = problem;
        Q_EMIT changed();
        co_return;
    }
    requestRestore(std::move(file), true);
}
