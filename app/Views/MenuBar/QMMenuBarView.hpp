#pragma once

// The panel of the tray item: everything at a glance and the most frequent
// actions without the main window. Until the licence agreement is accepted it
// shows only a locked form with "Open Quillmere" and "Quit Quillmere".
// Otherwise, top to bottom: the header with its menu, the notices that need
// attention, the status strip (routing lights, mail catcher), the services
// (database engines with their controls) and the projects with their server
// controls. The panel is 260 pixels wide; it is rebuilt from the models on
// the next turn of the event loop after any of them changes.

#include "Models/Notices/QMNotice.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <vector>

class QMAppViewModel;
class QMDatabaseViewModel;
class QMMailViewModel;
class QMPreferenceStore;
class QMMenuRow;
class QMServerViewModel;
class QMenu;
class QTimer;
class QUrl;
class QVBoxLayout;

class QMMenuBarView : public QWidget {
    Q_OBJECT
public:
    struct Context {
        QMAppViewModel* appVM = nullptr;
        QMDatabaseViewModel* dbVM = nullptr;
        QMMailViewModel* mail = nullptr;
        // Where the accepted licence version is stored.
        QMPreferenceStore* store = nullptr;
        // The notice catalogue as it is now, and dismissal.
        std::function<std::vector<QMNotice>()> notices;
        std::function<void(const QMNotice&)> dismiss;
        // Windows and the application.
        std::function<void()> openMainWindow;
        std::function<void()> openSettingsWindow;
        std::function<void()> openWhatsNew;
        std::function<void()> checkForUpdates;
        std::function<void()> quit;
        // Asked before an engine is stopped; false leaves it running.
        std::function<bool(const QMDatabase&)> confirmEngineStop;
        std::function<void(const QUrl&)> openURL;
    };

    explicit QMMenuBarView(Context context, QWidget* parent = nullptr);
    ~QMMenuBarView() override;

    bool isLocked() const;
    // ".test routing on", ".test routing off" or ".test routing needs updating".
    QString routingStatusText() const;
    // "v" and the application's version.
    static QString appVersionString();

    // View state; it starts over with the view.
    bool showsAllProjects() const { return showsAllProjects_; }
    void setShowsAllProjects(bool value);
    const std::set<QMDatabaseType>& expandedEngines() const { return expandedEngines_; }
    void toggleEngine(QMDatabaseType type);
    const std::set<std::string>& expandedNoticeGroups() const { return expandedNoticeGroups_; }
    void toggleNoticeGroup(const std::string& id);

    // Runs a notice (its action, or the main window when it has none).
    void perform(const QMNotice& notice);
    void perform(const QMNotice::Action& action);
    // The context menu of a project's row as it would open now.
    QMenu* projectMenu(const QMProject& project, QWidget* parent);

    // Rebuilds the panel now; changes of the models do it on the next turn.
    void rebuild();
    void scheduleRebuild();

    // 260 pixels wide and as tall as the content at that width.
    QSize sizeHint() const override;

Q_SIGNALS:
    void rebuilt();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeLocked(QWidget* parent);
    QWidget* makeFull(QWidget* parent);
    QWidget* makeHeader(QWidget* parent);
    QWidget* makeNotices(const std::vector<QMNotice>& notices, QWidget* parent);
    QWidget* makeNoticeRow(const QMNotice& notice, QWidget* parent);
    QWidget* makeNoticeGroup(const QMNoticeEntry::Group& group, QWidget* parent);
    QWidget* makeStatusStrip(QWidget* parent);
    QWidget* makeServices(QWidget* parent);
    QWidget* makeProjects(QWidget* parent);
    QWidget* makeProjectRow(const QMProject& project, bool reservesStar, QWidget* parent);
    void fillProjectMenu(QMenu& menu, const QMProject& project);
    // Gives a row (made as a context row) a menu item that dismisses `notices`.
    void offerDismissal(QMMenuRow* row, const QString& title, std::vector<QMNotice> notices);
    void openMainWindow();
    void follow(QMServerViewModel* server);

    Context context_;
    bool showsAllProjects_ = false;
    std::set<QMDatabaseType> expandedEngines_;
    std::set<std::string> expandedNoticeGroups_;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
    QTimer* rebuildTimer_ = nullptr;
    std::vector<QMetaObject::Connection> serverConnections_;
};
