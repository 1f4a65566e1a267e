/*
 * Builds the settings dialog, one tab page per builder method, each control tied to a preference
 * key in one shared store. For each control that shows a stored value, the builder adds a reader
 * to a list; the reader copies the value from the store into the control, and is run at once to
 * fill it. Edits go the other way, from the control's signal straight into the store, so there is
 * no Apply step. Showing the window again or importing settings runs the whole list anew. Mail
 * edits are also sent to the running backend, and the maintenance buttons open file choosers and
 * sheets whose outcome shows in one status label.
 */
#include "Views/Settings/QMSettingsWindow.hpp"
#include "Views/Widgets/QMWholeLineEdit.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMMarkdown.hpp"
#include "Models/Help/QMResources.hpp"
#include "Models/Env/QMEngineUse.hpp"
#include "Models/Settings/QMSettingsIO.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "Services/Hosting/API/QMEndpointOverride.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"
#include "Services/Launchers/QMEditorLauncher.hpp"
#include "Services/Launchers/QMTerminalLauncher.hpp"
#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"
#include "Services/Notifications/QMMailNotifier.hpp"
#include "Services/Notifications/QMNoticeNotifier.hpp"
#include "Services/Notifications/QMServerNotifier.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "Services/Updates/QMFeedUpdater.hpp"
#include "ViewModels/Migration/QMMigrationService.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Shell/QMDaemonController.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "Views/Maintenance/QMMigrationExportSheet.hpp"
#include "Views/Maintenance/QMMigrationImportSheet.hpp"
#include "Views/Maintenance/QMUninstallSheet.hpp"
#include "Views/Window/QMAppWindows.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

constexpr const char* autoStartServersKey = "qm.autoStartServers";
constexpr const char* useDaemonKey = "qm.useDaemon";
// Read in three places that have to agree: the Mail page, the command sent to the backend, and the
// comparison made around an import.
constexpr const char* mailEnabledKey = "qm.mailEnabled";
constexpr const char* mailPortKey = "qm.mailSMTPPort";

// The length is passed along because a string_view need not end in a null character.
QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Explanatory text, dimmed with the palette's own placeholder colour instead of a fixed one, so
// that it suits a light or a dark theme.
QLabel* note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    auto palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

using Readers = std::vector<std::function<void()>>;

// A check box bound to a Boolean setting; `value` reads it by its reader's rule.
QCheckBox* toggle(QMPreferenceStore& store, const char* key, const QString& text, std::function<bool()> value,
                  QWidget* parent, Readers& readers) {
    // The key doubles as the object name, so the box can be found by its setting. The store and
    // the key's characters are held by reference and pointer in the connection below, so both must
    // outlive the box.
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QString::fromUtf8(key));
    // Signals are blocked while the box is filled. Otherwise setChecked would emit toggled, and
    // merely showing a default would write it to the store as if the user had chosen it.
    readers.push_back([box, value] {
        const QSignalBlocker quiet(box);
        box->setChecked(value());
    });
    // Fills the box through the reader just added, before the connection below exists.
    readers.back()();
    QObject::connect(box, &QCheckBox::toggled, parent, [&store, key](bool on) { store.set(on, key); });
    return box;
}

// A check box bound to a Boolean setting that reads as the store's Boolean.
QCheckBox* toggle(QMPreferenceStore& store, const char* key, const QString& text, QWidget* parent, Readers& readers) {
    // Only the reading rule differs between the two overloads: this one takes the store's plain
    // Boolean, the other lets the caller decide what an unset key means.
    return toggle(store, key, text, [&store, key] { return store.boolForKey(key); }, parent, readers);
}

// A number of hours or copies bound to an integer setting.
QSpinBox* counter(QMPreferenceStore& store, const char* key, int minimum, int maximum, std::function<int()> value,
                  const QString& suffix, QWidget* parent, Readers& readers) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromUtf8(key));
    // The range has to be set before the reader runs: a spin box starts out with 0 to 99 and would
    // cut a stored 168 down to 99.
    spin->setRange(minimum, maximum);
    spin->setSuffix(suffix);
    readers.push_back([spin, value, minimum, maximum] {
        const QSignalBlocker quiet(spin);
        // A stored value outside the range is shown at the nearest limit: 500 with limits 1 and
        // 168 shows 168. The store keeps its 500 until the user changes the number, since signals
        // are blocked here.
        spin->setValue(std::clamp(value(), minimum, maximum));
    });
    readers.back()();
    // valueChanged also fires while digits are typed: entering 24 into the emptied field stores 2
    // and then 24.
    QObject::connect(spin, &QSpinBox::valueChanged, parent, [&store, key](int v) { store.set(v, key); });
    return spin;
}

// The area takes ownership of the content and is itself made without a parent; the tab widget
// adopts it when the page is added.
QScrollArea* scrolling(QWidget* content) {
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(content);
    return area;
}

}  // namespace

// The store is looked up in context_, not in the parameter, which has been moved from by then.
// context_ must therefore be initialised before store_. Without a store in the context, the shared
// default one is used.
QMSettingsWindow::QMSettingsWindow(Context context, QWidget* parent)
    : QDialog(parent), context_(std::move(context)), store_(context_.store ? *context_.store : QMDefaults::store()) {
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Quillmere Settings"));
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("settingsTabs"));
    // The tabs are added in the order of the QMSettingsTab enumerators, because currentTab and
    // selectTab cast between tab index and enumerator. A new tab needs the same position in both.
    // The Legal page gets no scroll area, as its text browser scrolls by itself.
    tabs_->addTab(scrolling(makeGeneral()), title(QMSettingsTab::general));
    tabs_->addTab(scrolling(makeMail()), title(QMSettingsTab::mail));
    tabs_->addTab(scrolling(makeIntegrations()), title(QMSettingsTab::integrations));
    tabs_->addTab(scrolling(makeBackups()), title(QMSettingsTab::backups));
    tabs_->addTab(makeLegal(), title(QMSettingsTab::legal));
    layout->addWidget(tabs_);
    // The file dialogs sit behind replaceable functions, so the export and import methods never
    // call QFileDialog themselves. An empty path means the user cancelled.
    chooseSave_ = [this](const QString& suggested, const QString& filter) {
        return QFileDialog::getSaveFileName(this, QString(), QDir::home().filePath(suggested), filter);
    };
    chooseOpen_ = [this](const QString& filter) {
        return QFileDialog::getOpenFileName(this, QString(), QDir::homePath(), filter);
    };
    if (context_.notices)
        connect(context_.notices, &QMNoticeCenter::requestedSettingsTabChanged, this, [this] {
            // A tab requested while the window is hidden stays pending in the notice centre, and
            // showEvent picks it up.
            if (isVisible()) takeRequestedTab();
        });
    resize(640, 760);
}

// Registers a way to make the window, not a window: nothing is built until the registry calls
// `make`.
void QMSettingsWindow::addTo(QMAppWindows& windows, std::function<QMSettingsWindow*()> make) {
    windows.add(QString::fromUtf8(QMAppWindows::settingsID), [make = std::move(make)]() -> QWidget* { return make(); },
                QMAppWindows::Closing::destroys);
}

// The switch has no default, so a compiler can warn about an enumerator without a title. The
// return after it covers a value outside the enumeration.
QString QMSettingsWindow::title(QMSettingsTab tab) {
    switch (tab) {
    case QMSettingsTab::general: return QStringLiteral("General");
    case QMSettingsTab::mail: return QStringLiteral("Mail");
    case QMSettingsTab::integrations: return QStringLiteral("Integrations");
    case QMSettingsTab::backups: return QStringLiteral("Backups");
    case QMSettingsTab::legal: return QStringLiteral("Legal");
    }
    return {};
}

// Holds only while tab order and enumerator order agree; the constructor sets that order.
QMSettingsTab QMSettingsWindow::currentTab() const { return static_cast<QMSettingsTab>(tabs_->currentIndex()); }

void QMSettingsWindow::selectTab(QMSettingsTab tab) { tabs_->setCurrentIndex(static_cast<int>(tab)); }

// A spontaneous show comes from the window system, for instance when the window is restored after
// being minimised. The fields are left alone then, since reloading would replace text the user is
// still typing.
void QMSettingsWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Shown again: settings may have changed while it was closed.
    if (!event->spontaneous()) reloadFromStore();
    takeRequestedTab();
}

// The readers hold plain pointers to their controls, so a control that has a reader must live as
// long as the window does.
void QMSettingsWindow::reloadFromStore() {
    for (const auto& read : readers_) read();
}

// The request is cleared once it is followed; otherwise each later show would jump back to that
// tab. If clearing emits the change signal again, the nested call finds no request and ends.
void QMSettingsWindow::takeRequestedTab() {
    if (!context_.notices) return;
    if (auto tab = context_.notices->requestedSettingsTab()) {
        selectTab(*tab);
        context_.notices->setRequestedSettingsTab(std::nullopt);
    }
}

// Rows that need the daemon controller or the notice centre are left out when the context has
// none. The page is made without a parent, as the scroll area adopts it.
QWidget* QMSettingsWindow::makeGeneral() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsGeneral"));
    auto* layout = new QVBoxLayout(page);

    auto* services = new QGroupBox(QStringLiteral("Services"), page);
    auto* servicesLayout = new QVBoxLayout(services);
    servicesLayout->addWidget(toggle(store_, useDaemonKey, QStringLiteral("Keep services running in the background daemon"),
                                     services, readers_));
    servicesLayout->addWidget(note(QStringLiteral("With the daemon, servers and databases keep running after Quillmere "
                                                  "quits. Takes effect the next time Quillmere starts."),
                                   services));
    if (context_.daemon) {
        auto* row = new QHBoxLayout;
        // The daemon's last error can quote anything.
        auto* state = qm::outside::label(services);
        state->setObjectName(QStringLiteral("daemonState"));
        state->setWordWrap(true);
        auto* restart = new QPushButton(QStringLiteral("Restart Daemon"), services);
        restart->setObjectName(QStringLiteral("daemonRestart"));
        // A local copy lets the lambdas below capture the controller alone, without the window.
        auto* daemon = context_.daemon;
        // Works out the whole row from the controller's present state, so the same function serves
        // the first fill and all three signals, whatever order they arrive in. An outdated daemon
        // with an error gives three sentences in one label.
        auto refresh = [state, daemon, restart] {
            QString text = daemon->isConnected() ? QStringLiteral("The daemon is running.")
                                                 : QStringLiteral("The daemon isn\u2019t running.");
            if (daemon->isDaemonOutdated()) text += QStringLiteral(" It is from another build of Quillmere.");
            if (!daemon->lastErrorText().isEmpty()) text += QLatin1Char(' ') + daemon->lastErrorText();
            state->setText(text);
            // Only a daemon that runs can be restarted; one that isn't running is
            // started by Quillmere itself when the setting above asks for it.
            restart->setVisible(daemon->isConnected() || daemon->isRestarting());
            // While a restart runs the connection may be gone, but the button stays in view,
            // greyed out, so it neither vanishes nor starts a second restart.
            restart->setEnabled(!daemon->isRestarting());
        };
        refresh();
        // The label is the context object of these connections, so they end when it is destroyed
        // and refresh cannot run on a deleted label.
        connect(daemon, &QMDaemonController::clientChanged, state, refresh);
        connect(daemon, &QMDaemonController::lastErrorChanged, state, refresh);
        connect(daemon, &QMDaemonController::isRestartingChanged, state, refresh);
        // The click only starts the restart and does not wait for it; progress and failure come
        // back through the signals connected above.
        connect(restart, &QPushButton::clicked, daemon, [daemon] { QMTask::spawn(daemon->restartDaemon()).detach(); });
        row->addWidget(state, 1);
        row->addWidget(restart);
        servicesLayout->addLayout(row);
    }
    servicesLayout->addWidget(toggle(store_, autoStartServersKey, QStringLiteral("Start project servers when Quillmere opens"),
                                     services, readers_));
    // toggle takes a bare pointer, so a key passed with data() must be a view of null-terminated
    // text.
    auto* databases = toggle(store_, QMEngineUse::startAtLoginKey.data(), QStringLiteral("Start databases when Quillmere opens"),
                             services, readers_);
    servicesLayout->addWidget(databases);
    layout->addWidget(services);

    auto* notifications = new QGroupBox(QStringLiteral("Notifications"), page);
    auto* notificationsLayout = new QVBoxLayout(notifications);
    notificationsLayout->addWidget(toggle(store_, QMNoticeNotifier::settingKey,
                                          QStringLiteral("Notify me about problems that need attention"),
                                          notifications, readers_));
    notificationsLayout->addWidget(toggle(store_, QMServerNotifier::settingKey,
                                          QStringLiteral("Notify me when a server stops unexpectedly"),
                                          notifications, readers_));
    if (context_.notices) {
        auto* reset = new QPushButton(QStringLiteral("Show Dismissed Notices Again"), notifications);
        reset->setObjectName(QStringLiteral("resetDismissals"));
        auto* notices = context_.notices;
        connect(reset, &QPushButton::clicked, notices, [notices] { notices->resetDismissals(); });
        auto* row = new QHBoxLayout;
        row->addWidget(reset);
        row->addStretch(1);
        notificationsLayout->addLayout(row);
    }
    layout->addWidget(notifications);

    auto* applications = new QGroupBox(QStringLiteral("Applications"), page);
    auto* form = new QFormLayout(applications);
    auto* editor = new QComboBox(applications);
    editor->setObjectName(fromView(QMEditorLauncher::preferredEditorKey));
    // Each item shows the display name and carries the raw value as its data. The raw value is
    // what gets stored and searched for, so a display name can change without losing the user's
    // choice.
    for (const auto& app : QMEditorApp::installed())
        editor->addItem(fromView(app.displayName()), fromView(app.rawValue()));
    readers_.push_back([this, editor] {
        const QSignalBlocker quiet(editor);
        // findData gives -1 when the preferred editor is not in the list, and max turns that into
        // the first entry. Because signals are blocked, the stored preference survives this
        // fallback and counts again once that editor is listed.
        editor->setCurrentIndex(
            std::max(0, editor->findData(fromView(QMEditorLauncher::preferred(store_).rawValue()))));
    });
    readers_.back()();
    // Connected only after the list is filled. Adding the first item moves the index from -1 to 0,
    // which would otherwise store the first editor as the user's choice.
    connect(editor, &QComboBox::currentIndexChanged, this, [this, editor](int) {
        store_.set(editor->currentData().toString().toStdString(), std::string(QMEditorLauncher::preferredEditorKey));
    });
    form->addRow(QStringLiteral("Open projects in:"), editor);
    auto* terminal = new QComboBox(applications);
    terminal->setObjectName(fromView(QMTerminalLauncher::preferredTerminalKey));
    // The default-constructed terminal goes in first, whether or not it is among the installed
    // ones, so the list is never empty and index 0 is a sensible fallback. The loop below skips it
    // by its raw value, so it appears once.
    terminal->addItem(fromView(QMTerminalApp{}.displayName()), fromView(QMTerminalApp{}.rawValue()));
    for (const auto& app : QMTerminalApp::installed())
        if (terminal->findData(fromView(app.rawValue())) < 0)
            terminal->addItem(fromView(app.displayName()), fromView(app.rawValue()));
    readers_.push_back([this, terminal] {
        const QSignalBlocker quiet(terminal);
        terminal->setCurrentIndex(
            std::max(0, terminal->findData(fromView(QMTerminalLauncher::preferred(store_).rawValue()))));
    });
    readers_.back()();
    // As with the editors, connected after the items and the first read, so that filling the list
    // stores nothing.
    connect(terminal, &QComboBox::currentIndexChanged, this, [this, terminal](int) {
        store_.set(terminal->currentData().toString().toStdString(),
                   std::string(QMTerminalLauncher::preferredTerminalKey));
    });
    form->addRow(QStringLiteral("Open terminals in:"), terminal);
    layout->addWidget(applications);

    auto* updates = new QGroupBox(QStringLiteral("Updates"), page);
    auto* updatesLayout = new QVBoxLayout(updates);
    updatesLayout->addWidget(toggle(store_, QMFeedUpdater::automaticChecksKey.data(),
                                    QStringLiteral("Check for Quillmere updates automatically"), updates, readers_));
    auto* packageRow = new QHBoxLayout;
    // This row writes the raw keys but reads through QMUpdateCheckSchedule, so the controls show
    // the values the schedule works out, including for keys that were never set.
    packageRow->addWidget(toggle(store_, QMUpdateCheckSchedule::enabledKey,
                                 QStringLiteral("Check projects\u2019 packages for updates every"),
                                 [this] { return QMUpdateCheckSchedule(store_).isEnabled(); }, updates, readers_));
    // The limit of 168 hours is one week, 7 times 24.
    packageRow->addWidget(counter(
        store_, QMUpdateCheckSchedule::intervalKey, 1, 168,
        [this] { return QMUpdateCheckSchedule(store_).intervalHours(); }, QStringLiteral(" h"),
        updates, readers_));
    packageRow->addStretch(1);
    updatesLayout->addLayout(packageRow);
    layout->addWidget(updates);

    auto* maintenance = new QGroupBox(QStringLiteral("Move and Remove"), page);
    auto* maintenanceLayout = new QVBoxLayout(maintenance);
    // Buttons and actions are matched by position: the first name gets the first action, and so
    // on. Both lists must have the same length, since a missing action would make the iterator run
    // past its end.
    auto addButtons = [this, maintenance, maintenanceLayout](std::initializer_list<std::pair<const char*, QString>> list,
                                                             std::initializer_list<void (QMSettingsWindow::*)()> actions) {
        auto* row = new QHBoxLayout;
        auto action = actions.begin();
        for (const auto& [name, text] : list) {
            auto* button = new QPushButton(text, maintenance);
            button->setObjectName(QString::fromUtf8(name));
            connect(button, &QPushButton::clicked, this, *action++);
            row->addWidget(button);
        }
        row->addStretch(1);
        maintenanceLayout->addLayout(row);
    };
    addButtons({{"exportSettings", QStringLiteral("Export Settings\u2026")},
                {"importSettings", QStringLiteral("Import Settings\u2026")}},
               {&QMSettingsWindow::exportSettings, &QMSettingsWindow::importSettings});
    addButtons({{"exportForNewMac", QStringLiteral("Export for a New Machine\u2026")},
                {"importFromAnotherMac", QStringLiteral("Import from Another Machine\u2026")}},
               {&QMSettingsWindow::exportForNewMac, &QMSettingsWindow::importFromAnotherMac});
    addButtons({{"uninstall", QStringLiteral("Uninstall Quillmere\u2026")}}, {&QMSettingsWindow::openUninstall});
    // Import and export outcomes quote file names and errors.
    status_ = qm::outside::label(maintenance);
    status_->setObjectName(QStringLiteral("maintenanceStatus"));
    status_->setWordWrap(true);
    // Lets the user copy a file name or an error message out of the label.
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden until setStatus has something to say, so the empty label takes up no room.
    status_->hide();
    maintenanceLayout->addWidget(status_);
    layout->addWidget(maintenance);
    layout->addStretch(1);
    return page;
}

QWidget* QMSettingsWindow::makeMail() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsMail"));
    auto* layout = new QVBoxLayout(page);
    // Catching is on unless it was turned off: a key that was never stored counts as true, and
    // only a stored value is asked for its Boolean. applyMailSettings applies the same rule, and
    // the two must stay in step or the box would show something other than what is sent.
    auto* enabled = toggle(store_, mailEnabledKey, QStringLiteral("Catch outgoing mail"),
                           [this] { return !store_.object(mailEnabledKey) || store_.boolForKey(mailEnabledKey); }, page,
                           readers_);
    layout->addWidget(enabled);
    layout->addWidget(note(QStringLiteral("Point your projects\u2019 SMTP settings at this port on 127.0.0.1; "
                                          "Quillmere keeps every message in its mailbox and sends nothing on."),
                           page));
    auto* form = new QFormLayout;
    auto* port = new QLineEdit(page);
    port->setObjectName(QString::fromUtf8(mailPortKey));
    // No length limit of five: a stored port of more digits (an imported
    // setting) would show cut to another port, which leaving the field
    // would store. It shows whole, and is refused like any other.
    port->setMaximumWidth(120);
    form->addRow(QStringLiteral("SMTP port:"), port);
    layout->addLayout(form);
    mailPortError_ = new QLabel(page);
    mailPortError_->setObjectName(QStringLiteral("mailPortError"));
    mailPortError_->setStyleSheet(QStringLiteral("QLabel { color: #b3261e; }"));
    mailPortError_->hide();
    layout->addWidget(mailPortError_);
    readers_.push_back([this, port] {
        const QSignalBlocker quiet(port);
        // The user's own choice, else the port the catcher follows without one.
        const auto stored = store_.storedObject(mailPortKey);
        // A stored value is shown as it is, whether it was saved as text or as a whole number;
        // anything else falls back to the catcher's port. The text is not checked here, only when
        // editing finishes.
        port->setText(stored && stored->is_string() ? QString::fromStdString(stored->get<std::string>())
                      : stored && stored->is_number_integer() ? QString::number(stored->get<std::int64_t>())
                                                              : QString::number(catcherMailPort()));
        // The text has just been replaced, so a complaint about the former entry no longer
        // applies.
        mailPortError_->hide();
    });
    readers_.back()();
    layout->addWidget(toggle(store_, QMMailNotifier::settingKey, QStringLiteral("Notify me when mail arrives"), page,
                             readers_));
    // This must stay after the toggle call that made the box. Qt runs slots in the order they were
    // connected, so the new value is already in the store when applyMailSettings reads it.
    connect(enabled, &QCheckBox::toggled, this, [this] { applyMailSettings(); });
    // Acts when Return is pressed or the field loses focus, not on each key, so a half-typed port
    // is never stored or sent.
    connect(port, &QLineEdit::editingFinished, this, [this, port] {
        bool ok = false;
        const int value = port->text().trimmed().toInt(&ok);
        // Blanks around the number are accepted: " 2525 " gives 2525. An empty field or "25x"
        // fails the conversion and 70000 fails the range. A refused entry stays in the field with
        // the message, and the store keeps its former port.
        if (!ok || value < 1 || value > 65535) {
            mailPortError_->setText(QStringLiteral("Enter a port from 1 to 65535."));
            mailPortError_->show();
            return;
        }
        mailPortError_->hide();
        // Stored in a normal form made from the number, so "0025" is kept as "25".
        const std::string text = std::to_string(value);
        // A port is stored only when the user chose one: the catcher's own
        // left as it was is no choice, and keeps following QM_MAIL_PORT.
        const auto stored = store_.storedObject(mailPortKey);
        if (!stored && value == catcherMailPort()) return;
        // Return followed by leaving the field finishes editing twice. The second time the port is
        // already stored, and no further command is sent.
        if (store_.stringForKey(mailPortKey) == text && stored) return;
        store_.set(text, mailPortKey);
        applyMailSettings();
    });
    layout->addStretch(1);
    return page;
}

// Sends the stored mail settings to the running backend. With no application model or no backend
// it does nothing; the settings are in the store by then. Callers must write to the store first,
// as the values are read from there and not passed in.
void QMSettingsWindow::applyMailSettings() {
    if (!context_.appVM || !context_.appVM->daemon()) return;
    const bool enabled = !store_.object(mailEnabledKey) || store_.boolForKey(mailEnabledKey);
    // No port of the user's: 0, which keeps the catcher on its own.
    const auto port = store_.storedObject(mailPortKey) ? store_.integerForKey(mailPortKey) : 0;
    // The lambda captures nothing and takes its values as parameters, which the coroutine keeps in
    // its own frame. Captures would live in the lambda object, which is gone once this method
    // returns, while the send may still be waiting. The shared pointer keeps the backend alive
    // until then.
    auto send = [](std::shared_ptr<QMAppBackend> backend, bool enabled, std::int64_t port) -> qm::async<void> {
        try {
            auto command = QMDaemonCommand::configureMail(enabled, port);
            co_await backend->send(std::move(command));
        } catch (...) {
            // Cancellation is passed on so that the task ends as cancelled; all other errors stop
            // here.
            if (qm::gui::isCancellation(std::current_exception())) throw;
            // The mail model shows a failed start.
        }
    };
    // A port outside 1 to 65535 is sent as 0, just like an unset one: a stored 70000 becomes 0, a
    // stored 2525 goes out unchanged.
    QMTask::spawn(send(context_.appVM->daemon(), enabled, port > 0 && port <= 65535 ? port : 0)).detach();
}

// The one source for the port shown when none is stored and for the test whether an entry counts
// as a choice. If those two used different values, just leaving the field could store a port.
int QMSettingsWindow::catcherMailPort() { return QMInProcessBackend::mailPortFromEnvironment(); }

QWidget* QMSettingsWindow::makeIntegrations() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsIntegrations"));
    auto* layout = new QVBoxLayout(page);
    auto* hosting = new QGroupBox(QStringLiteral("Nimbrost"), page);
    auto* hostingLayout = new QVBoxLayout(hosting);
    hostingLayout->addWidget(note(QStringLiteral("For testing against another Nimbrost server. Leave empty to use "
                                                 "Nimbrost itself. An address must use https, or http to this "
                                                 "machine. These addresses are never exported or imported."),
                                  hosting));
    auto* form = new QFormLayout;
    // Adds one address field with a warning row beneath it. The key is captured as a pointer, so
    // it must be a constant that outlives the window.
    auto addOverride = [this, hosting, form](const char* key, const QString& label, const QString& production) {
        auto* field = new QLineEdit(hosting);
        qm::widgets::holdWholeText(field);
        field->setObjectName(QString::fromUtf8(key));
        field->setPlaceholderText(production);
        auto* warning = qm::outside::label(hosting);
        // The warning is named after its field's key with a suffix, which keeps the names of the
        // two warnings apart.
        warning->setObjectName(QString::fromUtf8(key) + QStringLiteral(".warning"));
        warning->setWordWrap(true);
        warning->setStyleSheet(QStringLiteral("QLabel { color: #b3261e; }"));
        // Judges what is in the store, not what is in the field, so it has to run after the store
        // was written. Both the edit handler and the reader keep their own copy of it.
        auto refresh = [this, key, warning] {
            auto rejected = QMEndpointOverride::rejectedHost(key, store_);
            warning->setText(rejected ? QStringLiteral("Not used: \u201C") + QString::fromStdString(*rejected) +
                                            QStringLiteral("\u201D isn\u2019t an https address or one on this machine.")
                                      : QString());
            warning->setVisible(rejected.has_value());
        };
        connect(field, &QLineEdit::editingFinished, this, [this, key, field, refresh] {
            const std::string text = field->text().trimmed().toStdString();
            // Emptying the field removes the key instead of storing empty text, so the setting
            // counts as unset again. Other text is stored even if it will be rejected; the warning
            // then says that it is not used.
            if (text.empty())
                store_.removeObject(key);
            else
                store_.set(text, key);
            refresh();
        });
        readers_.push_back([this, key, field, refresh] {
            const QSignalBlocker quiet(field);
            // With nothing stored the field becomes empty, and the placeholder shows the
            // production address.
            field->setText(QString::fromStdString(QMEndpointOverride::stored(key, store_).value_or("")));
            refresh();
        });
        readers_.back()();
        form->addRow(label, field);
        // The empty label puts the warning in the field's column, directly below the address it is
        // about.
        form->addRow(QString(), warning);
    };
    addOverride(QMHubTokenService::baseURLDefaultsKey, QStringLiteral("Account service:"),
                QString::fromStdString(std::string(QMHubTokenService::productionBaseURL().buffer())));
    addOverride(QMTunnelClient::relayURLDefaultsKey, QStringLiteral("Share relay:"),
                QString::fromStdString(std::string(QMTunnelClient::productionRelayURL().buffer())));
    hostingLayout->addLayout(form);
    layout->addWidget(hosting);
    layout->addStretch(1);
    return page;
}

QWidget* QMSettingsWindow::makeBackups() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsBackups"));
    auto* layout = new QVBoxLayout(page);
    // As on the General page, the three backup controls read through the schedule object and write
    // its raw keys.
    layout->addWidget(toggle(store_, QMBackupSchedule::enabledKey,
                             QStringLiteral("Back up PostgreSQL and MySQL databases automatically"),
                             [this] { return QMBackupSchedule(store_).isEnabled(); }, page, readers_));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Back up every:"),
                 counter(store_, QMBackupSchedule::intervalKey, 1, 168,
                         [this] { return QMBackupSchedule(store_).intervalHours(); },
                         QStringLiteral(" h"), page, readers_));
    // Keeps between 1 and 50 copies; the lower limit means that the field cannot ask for none.
    form->addRow(QStringLiteral("Keep per database:"),
                 counter(store_, QMBackupSchedule::retentionKey, 1, 50,
                         [this] { return QMBackupSchedule(store_).retention(); },
                         QStringLiteral(" backups"), page, readers_));
    layout->addLayout(form);
    layout->addWidget(note(QStringLiteral("Backups run while Quillmere or its daemon runs. The newest backup of each "
                                          "database is always kept."),
                           page));
    layout->addStretch(1);
    return page;
}

QWidget* QMSettingsWindow::makeLegal() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsLegal"));
    auto* layout = new QVBoxLayout(page);
    // Comes first because the agreement is read further down by its resource name.
    QMResources::ensureLoaded();
    auto* state = qm::outside::label(page);
    state->setObjectName(QStringLiteral("licenceState"));
    state->setWordWrap(true);
    // Registered as a reader although there is nothing to edit, so that an agreement accepted
    // while the window was closed shows at the next opening.
    readers_.push_back([this, state] {
        const QString accepted = QMEULA::acceptedVersion(store_);
        state->setText(accepted.isEmpty()
                           ? QStringLiteral("You haven\u2019t accepted the license agreement yet.")
                           : QStringLiteral("You accepted version %1 of the license agreement.").arg(accepted));
    });
    readers_.back()();
    layout->addWidget(state);
    auto* text = new QTextBrowser(page);
    text->setObjectName(QStringLiteral("licenceText"));
    // Without this a text browser would try to load a clicked web link as its own document instead
    // of handing it to the desktop.
    text->setOpenExternalLinks(true);
    text->setHtml(QMMarkdown::html(QMMarkdown::blocks(QString::fromUtf8(QMEULA::resourceName))));
    // The stretch gives the agreement all the spare height, while the state line above keeps its
    // own.
    layout->addWidget(text, 1);
    return page;
}

// Empty text hides the label, which is how a progress message is cleared. The empty style sheet on
// success takes away the red of an earlier failure.
void QMSettingsWindow::setStatus(const QString& text, bool failed) {
    status_->setText(text);
    status_->setStyleSheet(failed ? QStringLiteral("QLabel { color: #b3261e; }") : QString());
    status_->setVisible(!text.isEmpty());
}

// isHidden tells whether the label itself was hidden. isVisible would also be false when another
// tab is in front or the window is closed, and the status would then seem empty.
QString QMSettingsWindow::maintenanceStatus() const { return status_->isHidden() ? QString() : status_->text(); }

void QMSettingsWindow::exportSettings() {
    // A chooser that was never set is treated like a cancelled dialog: the method returns and the
    // former status stays.
    const QString file = chooseSave_ ? chooseSave_(QStringLiteral("Quillmere Settings.json"),
                                                   QStringLiteral("Settings (*.json)"))
                                     : QString();
    if (file.isEmpty()) return;
    try {
        // A settings suite is exported itself. For another kind of store the overload without
        // arguments is used, which picks its own source.
        auto* suite = dynamic_cast<QMSettingsSuite*>(&store_);
        const std::string bytes = suite ? QMSettingsIO::exportData(*suite) : QMSettingsIO::exportData();
        // Mode 0600 lets the file's owner read and write it and gives other users no access.
        qm::file::writeAtomically(file.toStdString(), bytes, 0600);
        setStatus(QStringLiteral("Settings exported."), false);
    } catch (const std::exception& error) {
        setStatus(QString::fromUtf8(error.what()), true);
    }
}

void QMSettingsWindow::importSettings() {
    const QString file = chooseOpen_ ? chooseOpen_(QStringLiteral("Settings (*.json)")) : QString();
    if (file.isEmpty()) return;
    try {
        std::error_code ec;
        // The read is bounded by readLimit, so a huge file chosen by mistake is not loaded whole.
        // A failed read is turned into an exception, which brings all failures to the one handler
        // below.
        auto bytes = qm::file::readBounded(file.toStdString(), QMSettingsIO::readLimit, ec);
        if (!bytes) throw std::runtime_error("Couldn\u2019t read the file: " + ec.message() + ".");
        int defaults = 0;
        auto mailSettings = [this] {
            return std::pair{store_.storedObject(mailEnabledKey), store_.storedObject(mailPortKey)};
        };
        // Has to be taken before the import changes the store; comparing it afterwards shows
        // whether either mail setting is different.
        const auto mailBefore = mailSettings();
        std::vector<std::string> leftOut;
        const int count = QMSettingsIO::importData(*bytes, store_, &defaults, &leftOut);
        // The readers block signals, so refreshing the mail box and the port field does not send
        // anything to the backend by itself. That is why the mail settings are compared and
        // applied separately afterwards.
        reloadFromStore();
        // The catcher takes the imported mail settings at once, as it does an
        // edit here: Settings never shows a port the catcher isn't on.
        if (mailSettings() != mailBefore) applyMailSettings();
        QString text = QString::fromStdString(QMSettingsIO::importedText("Imported", count, defaults, leftOut));
        // With 5 imported and all 5 counted in `defaults` the hint is left out; with 5 and 3 it is
        // added.
        if (count > defaults) text += QStringLiteral(" Some apply the next time Quillmere starts.");
        setStatus(text, false);
    } catch (const std::exception& error) {
        setStatus(QString::fromUtf8(error.what()), true);
    }
}

void QMSettingsWindow::exportForNewMac() {
    // The sheet borrows the window's chooser through a lambda that captures `this`. That holds
    // because the sheet is a child of the window and is destroyed with it.
    auto* sheet = new QMMigrationExportSheet(context_.appVM, [this](const QString& suggested) {
        return chooseSave_ ? chooseSave_(suggested, QStringLiteral("Archives (*.zip)")) : QString();
    }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // open returns at once, so the sheet has to live on after this method and delete itself when
    // closed.
    sheet->open();
}

void QMSettingsWindow::importFromAnotherMac() {
    if (!context_.appVM) return;
    const QString file = chooseOpen_ ? chooseOpen_(QStringLiteral("Archives (*.zip)")) : QString();
    if (file.isEmpty()) return;
    setStatus(QStringLiteral("Opening the archive\u2026"), false);
    // The window may be closed while the archive is being opened, so the coroutine gets a guarded
    // pointer, which turns null, and not `this`. As in applyMailSettings, all it needs comes in as
    // parameters.
    auto work = [](QPointer<QMSettingsWindow> self, std::filesystem::path archive) -> qm::async<void> {
        try {
            auto opening = QMMigrationService::open(archive);
            auto session = co_await std::move(opening);
            // Without a window no sheet will take over the opened session, so it is discarded
            // here. After this check the coroutine does not wait again, so the pointer needs no
            // second test before the sheet opens.
            if (!self) {
                QMMigrationService::discard(session);
                co_return;
            }
            // Clears the "Opening the archive" message before the sheet appears.
            self->setStatus(QString(), false);
            auto* sheet = new QMMigrationImportSheet(session, self->context_.appVM, self);
            sheet->setAttribute(Qt::WA_DeleteOnClose);
            // The archive's preferences may have come in with it.
            connect(sheet, &QDialog::finished, self, &QMSettingsWindow::reloadFromStore);
            sheet->open();
        } catch (const std::exception& error) {
            if (qm::gui::isCancellation(std::current_exception())) throw;
            // If the window has gone there is nowhere to show the error, and it is dropped.
            if (self) self->setStatus(QString::fromUtf8(error.what()), true);
        }
    };
    QMTask::spawn(work(QPointer<QMSettingsWindow>(this), file.toStdString())).detach();
}

// Settles how services are stopped before the sheet opens: the application's hook if there is one,
// else a shutdown command in daemon mode, else nothing, in which case the sheet gets an empty
// function.
void QMSettingsWindow::openUninstall() {
    std::optional<qm::Executor> kit;
    if (context_.appVM) kit = context_.appVM->kitExecutor();
    auto shutDown = context_.stopServices;
    if (!shutDown && context_.appVM && context_.appVM->isDaemonMode()) {
        // Without the application's hook: ask the daemon itself to stop.
        shutDown = [backend = context_.appVM->daemon()](std::function<void()> done) {
            // The backend and `done` are handed over as parameters, so the coroutine owns them for
            // as long as the command takes.
            auto stop = [](std::shared_ptr<QMAppBackend> backend, std::function<void()> done) -> qm::async<void> {
                try {
                    auto command = QMDaemonCommand::shutdownDaemon();
                    co_await backend->send(std::move(command));
                } catch (...) {
                    if (qm::gui::isCancellation(std::current_exception())) throw;
                    // A daemon that is already gone is what the step wants.
                }
                // Reached after success and after a failed send alike, so an unreachable daemon
                // does not hold up the uninstall. Only a cancelled task leaves without calling it.
                done();
            };
            QMTask::spawn(stop(backend, std::move(done))).detach();
        };
    }
    // Has to be noted before the function is moved into the sheet, since a moved-from function no
    // longer tells whether it held anything.
    const bool stopsServices = static_cast<bool>(shutDown);
    auto* sheet = new QMUninstallSheet(kit, std::move(shutDown), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The services were stopped for it: the window stops waiting for them
    // to come back and says why nothing starts.
    if (stopsServices && context_.appVM)
        connect(sheet, &QMUninstallSheet::finished, context_.appVM, &QMAppViewModel::markUninstalled);
    // Opened last, so the connection above is in place before the sheet can finish.
    sheet->open();
}
