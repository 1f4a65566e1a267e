/*
 * Runs the Backups page over the databases that can be dumped. `reload` reads their snapshot lists
 * into `backups_`, from which the counts and rows are served. The start and confirm methods detach
 * coroutines that await `qm::backups` or the scheduler's sweep, then set `message_` or `failure_`
 * and emit `changed`. `working_` holds the ids of databases with an operation under way, while
 * `backingUpAll_` covers a sweep started here. After a wait a QPointer tells whether the page
 * still exists.
 */
#include "ViewModels/Databases/QMBackupsPageModel.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "ViewModels/Databases/QMBackupSweepSource.hpp"
#include "ViewModels/Databases/QMBackupWork.hpp"
#include "ViewModels/Databases/QMKitWork.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QPointer>

#include <algorithm>

namespace {

// The Finder's order: letters without regard to case (by the locale), runs of
// digits by their value.
int compareNaturally(const QString& a, const QString& b) {
    // Walks both names run by run, digits against digits and other text against other text. "db10"
    // and "db9" agree on "db", then 10 has more digits than 9, so "db9" comes first.
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            QString x = a.mid(i, ei - i), y = b.mid(j, ej - j);
            while (x.size() > 1 && x.front() == QLatin1Char('0')) x.remove(0, 1);
            while (y.size() > 1 && y.front() == QLatin1Char('0')) y.remove(0, 1);
            // With leading zeros gone the longer number is the larger one, so numbers of any
            // length compare without a conversion that could overflow. One digit is kept, so "000"
            // becomes "0".
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (const int c = x.compare(y); c != 0) return c;
            // Equal values go on with what follows: "App 7" and "app 007" end up equal.
            i = ei;
            j = ej;
            continue;
        }
        // Also reached when one name has a digit where the other has a letter. One run is then
        // empty and sorts first, so "1a" comes before "a1"; the differing lengths always end the
        // comparison here, so the loop can't stand still.
        qsizetype ei = i, ej = j;
        while (ei < a.size() && !a[ei].isDigit()) ++ei;
        while (ej < b.size() && !b[ej].isDigit()) ++ej;
        const QString x = a.mid(i, ei - i).toCaseFolded(), y = b.mid(j, ej - j).toCaseFolded();
        // Compare the shorter run's length first so "ab1" and "abc" meet letter by letter.
        const qsizetype n = std::min(x.size(), y.size());
        if (const int c = QString::localeAwareCompare(x.left(n), y.left(n)); c != 0) return c;
        if (x.size() != y.size()) {
            // The shorter run ends where the other goes on.
            return x.size() < y.size() ? -1 : 1;
        }
        i = ei;
        j = ej;
    }
    // One name has run out: "app" comes before "app2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string databasesText(int count) {
    return std::to_string(count) + (count == 1 ? " database" : " databases");
}

}  // namespace

QMBackupsPageModel::QMBackupsPageModel(QMAppViewModel* appVM, QMDatabaseViewModel* dbVM,
                                       QMBackupSweepSource* scheduler, QMPreferenceStore& settings, QObject* parent)
    : QObject(parent),
      appVM_(appVM),
      dbVM_(dbVM),
      scheduler_(scheduler),
      settings_(settings),
      service_(std::make_shared<QMBackupService>()) {
    // Either source may be null. Their signals only ask the views to read again; the snapshot
    // lists themselves change in `reload`.
    if (appVM_) connect(appVM_, &QMAppViewModel::databasesChanged, this, &QMBackupsPageModel::changed);
    if (scheduler_) connect(scheduler_, &QMBackupSweepSource::sweepChanged, this, &QMBackupsPageModel::changed);
}

std::vector<QMDatabase> QMBackupsPageModel::backable() const {
    std::vector<QMDatabase> list;
    if (!appVM_) return list;
    for (const auto& database : appVM_->databases())
        if (QMBackupService::supports(database.type)) list.push_back(database);
    std::stable_sort(list.begin(), list.end(), [](const QMDatabase& a, const QMDatabase& b) {
        return compareNaturally(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    return list;
}

const std::vector<QMBackupFile>& QMBackupsPageModel::backups(const QMUUID& id) const {
    // A shared empty list lets an unknown id be answered by reference too. A reference to a found
    // list lasts until the next `reload` replaces the map.
    static const std::vector<QMBackupFile> none;
    const auto found = backups_.find(id);
    return found == backups_.end() ? none : found->second;
}

std::size_t QMBackupsPageModel::totalCount() const {
    std::size_t total = 0;
    for (const auto& [id, files] : backups_) total += files.size();
    return total;
}

QString QMBackupsPageModel::countText() const {
    const auto total = totalCount();
    if (total == 0) return QStringLiteral("None yet");
    return QString::number(total) + (total == 1 ? QStringLiteral(" backup") : QStringLiteral(" backups"));
}

bool QMBackupsPageModel::backupEnabled() const { return QMBackupSchedule(settings_).isEnabled(); }

QString QMBackupsPageModel::scheduleText() const {
    // `object` tells a stored value from a missing one, for which the schedule's default stands
    // in. Stored values of 1 and 5 give "Every 1 hour, keeping 5".
    if (!backupEnabled()) return QStringLiteral("Off");
    // The stored values as they are (the schedule reads them the same way).
    const auto hours = settings_.object(QMBackupSchedule::intervalKey) ? settings_.integerForKey(QMBackupSchedule::intervalKey)
                                                                       : QMBackupSchedule::defaultIntervalHours;
    const auto kept = settings_.object(QMBackupSchedule::retentionKey) ? settings_.integerForKey(QMBackupSchedule::retentionKey)
                                                                       : QMBackupSchedule::defaultRetention;
    return QStringLiteral("Every %1 %2, keeping %3")
        .arg(hours)
        .arg(hours == 1 ? QStringLiteral("hour") : QStringLiteral("hours"))
        .arg(kept);
}

bool QMBackupsPageModel::canBackUpAll() const {
    // `backingUpAll_` covers this page's sweep from its start to its last reload; the scheduler's
    // own state covers sweeps begun elsewhere.
    return !backable().empty() && !backingUpAll_ && !(scheduler_ && scheduler_->isBackingUp()) && scheduler_;
}

void QMBackupsPageModel::reload() {
    // Built aside and swapped in whole, so databases that are gone lose their entries and no
    // longer count in `totalCount`.
    std::map<QMUUID, std::vector<QMBackupFile>> lists;
    for (const auto& database : backable()) lists[database.id] = service_->backups(database);
    backups_ = std::move(lists);
    Q_EMIT changed();
}

void QMBackupsPageModel::detach(qm::async<void> work) {
    QMTask::spawn(qm::gui::whileAlive(alive_, std::move(work))).detach();
}

void QMBackupsPageModel::startBackUp(const QMDatabase& database) {
    if (!isWorking(database.id)) detach(backUp(database));
}

void QMBackupsPageModel::startBackUpAll() {
    if (canBackUpAll()) detach(backUpAll());
}

void QMBackupsPageModel::requestRestore(QMRestoreRequest request) {
    restoreTarget_ = std::move(request);
    Q_EMIT changed();
}

void QMBackupsPageModel::cancelRestore() {
    if (!restoreTarget_) return;
    restoreTarget_.reset();
    Q_EMIT changed();
}

void QMBackupsPageModel::confirmRestore() {
    if (!restoreTarget_) return;
    auto request = *restoreTarget_;
    restoreTarget_.reset();
    // Entered before the coroutine is spawned, so the row shows as busy at once and `startBackUp`
    // refuses this database. `restore` inserts the id again, which changes nothing in a set.
    working_.insert(request.database.id);
    message_.reset();
    Q_EMIT changed();
    detach(restore(std::move(request)));
}

void QMBackupsPageModel::clearFailure() {
    if (!failure_) return;
    failure_.reset();
    Q_EMIT changed();
}

void QMBackupsPageModel::deleteBackup(const QMBackupFile& file) {
    // A failed removal is not reported; the file then reappears with the reload.
    std::error_code ignored;
    std::filesystem::remove(file.url, ignored);
    reload();
}

QString QMBackupsPageModel::failureTitle() const {
    // Has a meaning only while `failure_` is set; `backUp` and `restore` set the two together.
    return restoreFailed_ ? QStringLiteral("Restore Failed") : QStringLiteral("Backup Failed");
}

qm::async<void> QMBackupsPageModel::backUp(QMDatabase database) {
    QPointer<QMBackupsPageModel> self(this);
    working_.insert(database.id);
    message_.reset();
    Q_EMIT changed();
    auto operation = qm::backups::backUp(appVM_, dbVM_, service_, database);
    const auto failure = co_await std::move(operation);
    if (!self) co_return;
    if (failure) {
        failure_ = failure;
        restoreFailed_ = false;
    } else {
        // The schedule's reading of the stored retention: never below 1, so
        // the newest dump always stays.
        service_->prune(database, QMBackupSchedule(settings_).retention());
        message_ = "Backed up " + database.name + ".";
    }
    // The lists are read again after a failure as well, and before the row stops showing as busy.
    reload();
    working_.erase(database.id);
    Q_EMIT changed();
}

qm::async<void> QMBackupsPageModel::restore(QMRestoreRequest request) {
    QPointer<QMBackupsPageModel> self(this);
    // Kept apart from the request so that the same id is inserted and erased.
    const auto id = request.database.id;
    working_.insert(id);
    message_.reset();
    Q_EMIT changed();
    auto operation = qm::backups::restore(appVM_, dbVM_, service_, request.database, request.file.url);
    const auto failure = co_await std::move(operation);
    if (!self) co_return;
    if (failure) {
        failure_ = failure;
        restoreFailed_ = true;
    } else {
        message_ = "Restored " + request.database.name + ".";
    }
    working_.erase(id);
    Q_EMIT changed();
}

qm::async<void> QMBackupsPageModel::backUpAll() {
    if (!scheduler_) co_return;
    QPointer<QMBackupsPageModel> self(this);
    backingUpAll_ = true;
    Q_EMIT changed();
    auto sweep = scheduler_->backupAll(appVM_);
    const auto counts = co_await std::move(sweep);
    if (!self) co_return;
    if (!counts) {
        message_ = "A backup is already in progress\u2026";
    } else if (counts->failed == 0) {
        message_ = "Backed up " + databasesText(counts->succeeded) + ".";
    } else {
        message_ = "Backed up " + databasesText(counts->succeeded) + "; " + std::to_string(counts->failed) +
                   " couldn\u2019t be dumped \u2014 see below.";
    }
    reload();
    backingUpAll_ = false;
    Q_EMIT changed();
}
