#pragma once

// The Backups page of the main window: the automatic schedule's state with a
// way into its settings, then one section per PostgreSQL or MySQL database
// with its snapshots, "Back Up Now", restore (after a confirmation) and
// delete, and "Back Up All" in the header. Mount it as the page of the
// sidebar entry `backups`.

#include <QWidget>


class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;
class QMAppViewModel;
class QMBackupSweepSource;
class QMBackupsPageModel;
class QMDatabaseViewModel;
class QMFilledDot;
class QMScheduleStatusRows;
class QMNoticeCenter;
class QMPreferenceStore;
class QMSweepProgressLabel;

class QMBackupsView : public QWidget {
    Q_OBJECT
public:
    // `scheduler` and `notices` may be none: "Back Up All" is then disabled,
    // and "Change in Settings…" only posts the notification.
    QMBackupsView(QMAppViewModel* appVM, QMDatabaseViewModel* dbVM, QMBackupSweepSource* scheduler,
                  QMNoticeCenter* notices, QMPreferenceStore& settings, QWidget* parent = nullptr);

    QMBackupsPageModel* model() const { return model_; }
    // "Last run", "Next run" and "Runs in" of the automatic schedule.
    QMScheduleStatusRows* scheduleRows() const { return statusRows_; }

protected:
    void showEvent(QShowEvent* event) override;
    // Its window active again (back from the Settings window, say): the
    // schedule is read anew.
    void changeEvent(QEvent* event) override;

private:
    void build();
    void update();
    void rebuildSections();
    void openSettings();

    QMBackupsPageModel* model_;
    QMNoticeCenter* notices_;
    QMSweepProgressLabel* sweep_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* backUpAll_ = nullptr;
    QLabel* schedule_ = nullptr;
    QMFilledDot* scheduleDot_ = nullptr;
    QMScheduleStatusRows* statusRows_ = nullptr;
    QLabel* message_ = nullptr;
    QVBoxLayout* sections_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
    QMessageBox* failure_ = nullptr;
};
