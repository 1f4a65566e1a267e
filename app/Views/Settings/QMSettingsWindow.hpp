#pragma once

// The Settings window: one tab per QMSettingsTab, in its order (General,
// Mail, Integrations, Backups, Legal). Each control reads the shared settings
// store through the same rules as the setting's own reader, so an unset key
// shows its default, and writes the store as soon as it changes. The controls
// read the store again whenever the window is shown and after an import.
//
// General also holds the maintenance actions: settings export and import,
// migration export and import, and the uninstall sheet. The file choosers
// are replaceable so that tests and the gallery need no dialogs.

#include "Models/QMSettingsTab.hpp"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QTabWidget;
class QMAppViewModel;
class QMAppWindows;
class QMDaemonController;
class QMNoticeCenter;
class QMPreferenceStore;

class QMSettingsWindow : public QDialog {
    Q_OBJECT

public:
    struct Context {
        QMPreferenceStore* store = nullptr;  // the shared settings store when none is given
        QMAppViewModel* appVM = nullptr;
        QMNoticeCenter* notices = nullptr;
        QMDaemonController* daemon = nullptr;
        // Stops the owner of the services (the daemon, or the services this
        // application runs) before the uninstaller runs.
        std::function<void(std::function<void()> done)> stopServices;
    };

    // A file to write (given the suggested name) or to read (given a filter);
    // an empty text when the user cancelled.
    using SaveChooser = std::function<QString(const QString& suggestedName, const QString& filter)>;
    using OpenChooser = std::function<QString(const QString& filter)>;

    explicit QMSettingsWindow(Context context, QWidget* parent = nullptr);

    // Adds the window to the application's windows under its identifier,
    // made by `make` when opened. Closing destroys it: a hidden window stays
    // listed in the accessibility tree, where readers took it for shown. It
    // reads the store whenever it is shown, so a new one shows the same.
    static void addTo(QMAppWindows& windows, std::function<QMSettingsWindow*()> make);

    void setSaveChooser(SaveChooser chooser) { chooseSave_ = std::move(chooser); }
    void setOpenChooser(OpenChooser chooser) { chooseOpen_ = std::move(chooser); }

    QMSettingsTab currentTab() const;
    void selectTab(QMSettingsTab tab);
    QTabWidget* tabs() const { return tabs_; }

    // The maintenance actions, as the buttons run them.
    void exportSettings();
    void importSettings();
    void exportForNewMac();
    void importFromAnotherMac();
    void openUninstall();

    // The last maintenance outcome shown under the buttons.
    QString maintenanceStatus() const;

    // Every control reads the store again (after an import, and each time the
    // window is shown, since other programs and sheets change settings too).
    void reloadFromStore();

    static QString title(QMSettingsTab tab);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeGeneral();
    QWidget* makeMail();
    QWidget* makeIntegrations();
    QWidget* makeBackups();
    QWidget* makeLegal();
    void applyMailSettings();
    // The port the mail catcher follows when the user chose none.
    static int catcherMailPort();
    void takeRequestedTab();
    void setStatus(const QString& text, bool failed);

    Context context_;
    QMPreferenceStore& store_;
    QTabWidget* tabs_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* mailPortError_ = nullptr;
    SaveChooser chooseSave_;
    OpenChooser chooseOpen_;
    // One per control: sets it from the store without writing anything back.
    std::vector<std::function<void()>> readers_;
};
