#pragma once

// The main window: the licence-agreement gate until the current agreement is
// accepted, then the main content: the development-state banner (scratch
// state only), the notice bar, and the sidebar beside the detail column that
// the sidebar selection chooses (a project, several projects, or one of the
// destination pages). It shows the welcome sheet until the developer ticks
// "Don't show this again", and again on "qm.showWelcome"; "qm.openSettings"
// opens the Settings window.

#include "Core/QMPreferenceStore.hpp"
#include "Models/QMProject.hpp"
#include "Models/Notices/QMNotice.hpp"
#include "ViewModels/Notices/QMNoticeSources.hpp"
#include "Views/Window/QMWindowState.hpp"

#include <QMainWindow>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

class QLabel;
class QSplitter;
class QStackedWidget;
class QTimer;
class QMAppViewModel;
class QMNoticeBar;
class QMNoticeCenter;
class QMOnboardingView;
class QMSidebarView;
class QMCATrustOffer;
class QMUpdateAllConfirmation;

class QMMainWindow : public QMainWindow {
    Q_OBJECT
public:
    // What the notices are computed from; each may be absent.
    struct NoticeSources {
        QMNoticeCenter* center = nullptr;
        QMNoticeDaemonSource* daemon = nullptr;
        QMNoticeMailSource* mail = nullptr;
        QMNoticeUpdaterSource* updater = nullptr;
        QMNoticeShell* shell = nullptr;
    };

    // `settings` holds the window's own settings (the acceptance it shows and
    // the welcome choice); `shared` is the store the acceptance is written to
    // (a separate suite in the scratch state). `agreementVersion` is the
    // version of the agreement that ships.
    QMMainWindow(QMAppViewModel& appVM, QMPreferenceStore& settings, QMPreferenceStore& shared,
                 QString agreementVersion, NoticeSources sources, QWidget* parent = nullptr);
    ~QMMainWindow() override;

    static constexpr const char* acceptedVersionKey = "qm.acceptedEULAVersion";
    static constexpr const char* onboardingKey = "qm.hasCompletedOnboarding";
    static constexpr const char* showWelcomeName = "qm.showWelcome";
    static constexpr const char* openSettingsName = "qm.openSettings";

    bool showsGate() const;
    QMSidebarView* sidebar() const { return sidebar_; }
    QMNoticeBar* noticeBar() const { return noticeBar_; }
    // The page the detail column shows (its object name tells which).
    QWidget* detailPage() const;
    // Puts `page` in place of the destination page named `name` (for example
    // "backupsPage", "nimbrostPage"); the window takes it over.
    void setDestinationPage(const QString& name, QWidget* page);
    // The same, made by `make` when the destination is first shown: nothing
    // of a page the user does not open is built before the window's first paint.
    void setDestinationPage(const QString& name, std::function<QWidget*()> make);
    // The Mail destination's badge; kept until the sidebar exists (behind the
    // licence gate).
    void setUnreadMailCount(int count);
    QMOnboardingView* welcomeSheet() const;
    // The confirmation of "Update All Project Dependencies…"; none before the
    // main content is shown.
    QMUpdateAllConfirmation* updateAllConfirmation() const { return updateAll_; }
    // The offer to trust the local certificate authority after an HTTPS
    // domain was added; none before the main content is shown.
    QMCATrustOffer* caTrustOffer() const { return caTrustOffer_; }

    // Who runs the services, in the status line.
    void setOwnerText(const QString& text);
    // Opens the Settings window; set by the shell.
    std::function<void()> openSettings;
    std::function<void()> openWhatsNew;
    // Ejects a removable volume (its mount point and name); set by the shell.
    std::function<void(const std::filesystem::path&, const std::string&)> ejectVolume;

    // The gate was accepted: stores the acceptance and shows the main content.
    void acceptAgreement();
    void showWelcome();
    // Recomputes the notices now (they are also recomputed on every change);
    // without a notice centre the list comes from showNotices.
    void refreshNotices();
    // Shows a notice list computed elsewhere (the program's notice feed).
    void showNotices(const std::vector<QMNotice>& list);
    // A notice was dismissed, when the window has no notice centre of its own.
    std::function<void(const QMNotice&)> onDismissNotice;
    // Asks for the removal of the selected projects (the multiple-selection view).
    void requestRemovalOfSelection();

    // Takes the window's size and place, the sidebar's width, the selection
    // and the project tab from `state` (the selection once its projects are
    // known, unless one was chosen meanwhile), and keeps them there when the
    // window closes and when it goes at quit.
    void restoreWindowState(QMWindowState state);
    // The same with the state already read from `state`'s file.
    void restoreWindowState(QMWindowState state, QMWindowState::Saved saved);
    void saveWindowState();
    QSplitter* split() const { return split_; }

Q_SIGNALS:
    // The licence agreement was accepted from the gate.
    void agreementAccepted();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMain();
    void showMainContent();
    void refreshDetail();
    void scheduleNotices();
    QWidget* makeMultipleSelection();
    void dropDynamic();
    // Applies the restored selection (and then its tab) once it can.
    void applyRestoredSelection();

    QPointer<QMAppViewModel> appVM_;
    QMPreferenceStore& settings_;
    QMPreferenceStore& shared_;
    QString agreementVersion_;
    NoticeSources sources_;
    QStackedWidget* pages_ = nullptr;  // gate or main content
    QWidget* gate_ = nullptr;
    QWidget* main_ = nullptr;
    QMNoticeBar* noticeBar_ = nullptr;
    QMSidebarView* sidebar_ = nullptr;
    int unreadMailCount_ = 0;
    // Destination pages given before the main content existed.
    std::vector<std::pair<QString, QWidget*>> pendingPages_;
    std::map<QString, std::function<QWidget*()>> pageMakers_;
    QStackedWidget* detail_ = nullptr;
    QPointer<QWidget> dynamicPage_;
    QLabel* owner_ = nullptr;
    QTimer* noticeTimer_ = nullptr;
    QPointer<QMOnboardingView> welcome_;
    bool mainShown_ = false;
    QMUpdateAllConfirmation* updateAll_ = nullptr;
    QMCATrustOffer* caTrustOffer_ = nullptr;
    QSplitter* split_ = nullptr;
    std::optional<QMWindowState> windowState_;
    QByteArray restoredSplit_;
    std::optional<std::set<QMSidebarSelection>> restoredSelection_;
    std::optional<QMDetailTab> restoredTab_;
    // The project tab last shown, kept while a destination page is in front.
    std::optional<QMDetailTab> lastTab_;
};
