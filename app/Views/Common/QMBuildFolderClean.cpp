/*
 * Words, confirms and carries out the cleaning of build folders, and provides the button that
 * starts it for one project. A request goes to confirm(), which finds or makes the parent's single
 * Confirmation; that measures the folders, shows the dialog and, once the destructive button is
 * clicked, runs the clean as a detached task. Skipped folders always lead to an outcome box,
 * success only if the request asks for it. The texts are built apart from the dialogs, from the
 * request, the measured usage and the report. The button derives its label, menu and enabled state
 * from the application state each time one of its signals arrives.
 */
#include "Views/Common/QMBuildFolderClean.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"

#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The one confirmation of a parent widget: it measures, then asks. Replacing
// its request (or its parent going) cancels the measuring and closes a dialog
// that is still open.
class Confirmation : public QObject {
public:
    // confirm() finds an existing confirmation by this name, so no other direct child of the
    // parent may carry it.
    static constexpr const char* name = "buildFolderCleanConfirmer";

    explicit Confirmation(QWidget* parent) : QObject(parent), parent_(parent) { setObjectName(name); }
    ~Confirmation() override { dismiss(); }

    void ask(QMAppViewModel& appVM, QMBuildFolderCleanRequest request) {
        // The newest request wins: an earlier measurement or open dialog ends first, so one parent
        // never shows two of these dialogs.
        dismiss();
        // The task starts on the next turn of the event loop, by when this may
        // have gone: it holds guarded pointers only.
        measuring_ = QMTask::spawn(
            measureThenAsk(QPointer<Confirmation>(this), QPointer<QMAppViewModel>(&appVM), std::move(request)));
    }

private:
    // The dialog is disconnected before it closes, because close() emits finished, and its handler
    // would otherwise run for a dialog that was only replaced. The member is cleared first so that
    // nothing reaches the old dialog through it.
    void dismiss() {
        measuring_.cancel();
        if (dialog_) {
            auto* dialog = dialog_.data();
            dialog_.clear();
            dialog->disconnect(this);
            dialog->close();
            dialog->deleteLater();
        }
    }

    // Static, with its parameters by value: they live in the coroutine's own frame, so the work
    // does not lean on an object that may be deleted while it waits.
    static qm::async<void> measureThenAsk(QPointer<Confirmation> self, QPointer<QMAppViewModel> appVM,
                                          QMBuildFolderCleanRequest request) {
        if (!self || !appVM) co_return;
        auto measuring = appVM->refreshBuildFolderUsage(request.projects);
        co_await std::move(measuring);
        // Everything is checked again after the wait, since the view or the state may have gone
        // meanwhile. A cancelled run stops here too, or a replaced request would still open its
        // dialog.
        if (!self || !appVM || co_await qm::gui::isCancelled()) co_return;
        self->present(*appVM, std::move(request));
    }

    void present(QMAppViewModel& appVM, QMBuildFolderCleanRequest request) {
        auto* box = QMBuildFolderClean::confirmationBox(request, appVM, parent_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        // Found by the object name that confirmationBox() gives it; the two names have to stay the
        // same, or no click is recognised as consent.
        auto* action = box->findChild<QAbstractButton*>(QStringLiteral("buildFolderCleanAction"));
        dialog_ = box;
        QPointer<QMAppViewModel> model(&appVM);
        QPointer<QWidget> parent(parent_);
        connect(box, &QMessageBox::finished, this, [this, box, action, model, parent, request] {
            dialog_.clear();
            // Cancel, Escape and closing the window all end here. Only a click on the destructive
            // button goes on to clean.
            if (box->clickedButton() != action || !model) return;
            // The clean runs to its end whatever happens to the view; a refusal
            // is shown like its outcome.
            QMStateAction::spawn([parent, title = QMBuildFolderClean::title(request)](const std::string& message) {
                                     auto* alert = QMBuildFolderClean::outcomeBox(
                                         {title, QString::fromStdString(message)}, true, parent.data());
                                     alert->setAttribute(Qt::WA_DeleteOnClose);
                                     // A window-modal box needs a window to block; when the parent
                                     // has gone, the box blocks the application instead.
                                     alert->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
                                     alert->open();
                                 },
                                 perform(model, parent, request));
        });
        // Returns at once, without a nested event loop; the answer arrives through the finished
        // handler above.
        box->open();
    }

    static qm::async<void> perform(QPointer<QMAppViewModel> appVM, QPointer<QWidget> parent,
                                   QMBuildFolderCleanRequest request) {
        if (!appVM) co_return;
        auto cleaning = appVM->cleanBuildFolders(request.projects, request.depth, request.stoppingServers);
        const QMBuildFolderCleanReport report = co_await std::move(cleaning);
        const auto shown = QMBuildFolderClean::outcome(request, report);
        // Nothing was skipped and the request asked for no announcement, so the clean ends
        // silently.
        if (!shown) co_return;
        auto* alert = QMBuildFolderClean::outcomeBox(*shown, !report.skipped.empty(), parent.data());
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        alert->open();
    }

    QWidget* parent_;
    QMTask measuring_;
    QPointer<QMessageBox> dialog_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Texts

QString QMBuildFolderText::size(std::int64_t bytes) {
    // Counts in powers of 1000 with one decimal, in the user's locale: 1500000 bytes read "1.5 MB"
    // in English.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// The order matters: work in progress hides a size that is about to change, so cleaning comes
// first, then a starting or building server. Only then does the measurement speak, where no value
// means not measured yet and a total of 0 means not built.
QString QMBuildFolderText::usageLabel(const std::optional<QMBuildFolder::Usage>& usage, bool cleaning,
                                      QMServerStatus serverStatus) {
    if (cleaning) return QStringLiteral("Cleaning\u2026");
    if (serverStatus == QMServerStatus::starting || serverStatus == QMServerStatus::building)
        return QStringLiteral("Building\u2026");
    if (!usage) return QStringLiteral("Measuring\u2026");
    if (usage->total != 0) return size(usage->total);
    return QStringLiteral("Not built");
}

QString QMBuildFolderText::breakdown(const QMBuildFolder::Usage& usage) {
    // Zero compiled output is said in words, since a folder holding only dependencies is an
    // ordinary state, for instance after a clean.
    const QString compiled = usage.buildProducts == 0 ? QStringLiteral("No compiled output")
                                                      : size(usage.buildProducts) + QStringLiteral(" compiled output");
    return compiled + QStringLiteral(" \u00B7 ") + size(usage.dependencies()) +
           QStringLiteral(" downloaded dependencies");
}

// ---------------------------------------------------------------------------
// Confirmation

QString QMBuildFolderClean::actionTitle(QMBuildFolder::Depth depth) {
    return depth == QMBuildFolder::Depth::clean ? QStringLiteral("Clean") : QStringLiteral("Reset");
}

// A single project is named; any other number is counted, so three projects give "Clean 3 Build
// Folders?".
QString QMBuildFolderClean::title(const QMBuildFolderCleanRequest& request) {
    const bool clean = request.depth == QMBuildFolder::Depth::clean;
    if (request.projects.size() == 1) {
        const auto name = text(request.projects.front().name);
        return clean ? QStringLiteral("Clean the build folder of \u201C") + name + QStringLiteral("\u201D?")
                     : QStringLiteral("Reset \u201C") + name + QStringLiteral("\u201D\u2019s build folder?");
    }
    return (clean ? QStringLiteral("Clean ") : QStringLiteral("Reset ")) +
           QString::number(request.projects.size()) + QStringLiteral(" Build Folders?");
}

// Builds the text from whole sentences joined by spaces, each added only when it applies. The
// usage is read when the dialog is made, which is why the measuring comes before it.
QString QMBuildFolderClean::message(const QMBuildFolderCleanRequest& request, QMAppViewModel& appVM) {
    QStringList sentences;
    const auto& usage = appVM.buildFolderUsage();
    bool allMeasured = true;
    std::int64_t sum = 0;
    for (const auto& project : request.projects) {
        auto it = usage.find(project.id);
        // One project without a measurement drops the size sentence altogether, because a partial
        // sum would promise less than the clean frees.
        if (it == usage.end()) {
            allMeasured = false;
            break;
        }
        sum += it->second.freed(request.depth);
    }
    if (allMeasured) {
        // With nothing to free, this sentence is the whole message; what the next build does and
        // which servers stop is left out. Only a complete measurement can lead here, as an
        // unmeasured folder may well hold something.
        if (request.projects.empty() || sum < 1)
            return request.projects.size() == 1
                       ? QStringLiteral("Nothing has been built here, so there\u2019s nothing to clean.")
                       : QStringLiteral("Nothing has been built in these projects, so there\u2019s nothing to clean.");
        sentences << QStringLiteral("Frees ") + QMBuildFolderText::size(sum) + QStringLiteral(".");
    }
    sentences << (request.depth == QMBuildFolder::Depth::clean
                      ? QStringLiteral("The next build recompiles everything. Downloaded dependencies are kept, so it "
                                       "doesn\u2019t need the network.")
                      : QStringLiteral("Removes the whole folder. The next build downloads every dependency again "
                                       "before it compiles."));
    // Counts only servers in the running state. One running server reads "The server will be
    // stopped." if it belongs to the only project, but "1 running server will be stopped." among
    // several.
    if (request.stoppingServers) {
        std::int64_t running = 0;
        for (const auto& project : request.projects)
            if (appVM.serverViewModel(project)->status() == QMServerStatus::running) ++running;
        if (running == 1 && request.projects.size() == 1)
            sentences << QStringLiteral("The server will be stopped.");
        else if (running >= 1)
            sentences << QString::number(running) + QStringLiteral(" running server") +
                             (running > 1 ? QStringLiteral("s") : QString()) + QStringLiteral(" will be stopped.");
    }
    if (request.leftRunning == 1)
        sentences << QStringLiteral("1 project is running or building, and is left alone.");
    else if (request.leftRunning > 1)
        sentences << QString::number(request.leftRunning) +
                         QStringLiteral(" projects are running or building, and are left alone.");
    return sentences.join(QLatin1Char(' '));
}

std::optional<QMBuildFolderClean::Outcome> QMBuildFolderClean::outcome(const QMBuildFolderCleanRequest& request,
                                                                      const QMBuildFolderCleanReport& report) {
    // Skipped folders are reported whatever announcesSuccess says. With two skipped and one
    // cleaned that freed 1500000 bytes, the title counts 2 folders, and the message starts with
    // "Freed 1.5 MB." above one line of name and reason for each.
    if (!report.skipped.empty()) {
        const auto skipped = report.skipped.size();
        Outcome shown;
        shown.title = QStringLiteral("Couldn\u2019t clean ") + QString::number(skipped) + QStringLiteral(" build folder") +
                      (skipped > 1 ? QStringLiteral("s") : QString());
        QStringList lines;
        for (const auto& entry : report.skipped) lines << text(entry.name) + QStringLiteral(": ") + text(entry.reason);
        shown.message = lines.join(QLatin1Char('\n'));
        if (report.cleaned > 0)
            shown.message = QStringLiteral("Freed ") + QMBuildFolderText::size(report.freedBytes) +
                            QStringLiteral(".\n\n") + shown.message;
        return shown;
    }
    if (!request.announcesSuccess) return std::nullopt;
    Outcome shown;
    // A clean that freed no bytes is announced as nothing to clean, not as a size of zero.
    shown.title = report.freedBytes != 0 ? QStringLiteral("Freed ") + QMBuildFolderText::size(report.freedBytes)
                                         : QStringLiteral("Nothing to clean");
    shown.message = request.depth == QMBuildFolder::Depth::clean
                        ? QStringLiteral("The next build recompiles from scratch.")
                        : QStringLiteral("The next build downloads its dependencies again.");
    return shown;
}

// Only builds the box; present() sets its modality and lifetime and opens it. The heading serves
// plain as the window title and passes through rich() for the text, because it may quote a
// project's name.
QMessageBox* QMBuildFolderClean::confirmationBox(const QMBuildFolderCleanRequest& request, QMAppViewModel& appVM,
                                                 QWidget* parent) {
    const auto heading = title(request);
    auto* box = new QMessageBox(QMessageBox::Warning, heading, qm::outside::rich(heading), QMessageBox::Cancel, parent);
    box->setObjectName(QStringLiteral("buildFolderCleanConfirmation"));
    box->setInformativeText(qm::outside::rich(message(request, appVM)));
    auto* action = box->addButton(actionTitle(request.depth), QMessageBox::DestructiveRole);
    action->setObjectName(QStringLiteral("buildFolderCleanAction"));
    // Return chooses Cancel, so a hasty key press deletes nothing.
    box->setDefaultButton(QMessageBox::Cancel);
    return box;
}

// The caller opens the box and sets its modality and deletion on close. NoButton keeps the
// standard buttons out, so the OK added below is the only one.
QMessageBox* QMBuildFolderClean::outcomeBox(const Outcome& outcome, bool warning, QWidget* parent) {
    auto* alert = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, outcome.title,
                                  qm::outside::rich(outcome.title), QMessageBox::NoButton, parent);
    alert->setObjectName(QStringLiteral("buildFolderCleanOutcome"));
    alert->setInformativeText(qm::outside::rich(outcome.message));
    alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    return alert;
}

void QMBuildFolderClean::confirm(QWidget* parent, QMAppViewModel& appVM, QMBuildFolderCleanRequest request) {
    if (!parent) return;
    // Looks only at direct children: a widget further down may have a confirmation of its own, and
    // taking that one would cancel its request.
    auto* confirmation = parent->findChild<Confirmation*>(QString::fromLatin1(Confirmation::name),
                                                          Qt::FindDirectChildrenOnly);
    if (!confirmation) confirmation = new Confirmation(parent);
    confirmation->ask(appVM, std::move(request));
}

// ---------------------------------------------------------------------------
// The clean control

QMBuildFolderCleanMenu::QMBuildFolderCleanMenu(QMAppViewModel& appVM, const QMProject& project, QWidget* parent)
    : QToolButton(parent), appVM_(&appVM), project_(project) {
    setObjectName(QStringLiteral("buildFolderCleanMenu"));
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QFont small = font();
    // A font set in pixels reports a point size of -1; scaling that would ask for an invalid size,
    // so such a font stays as it is.
    if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.9);
    setFont(small);
    // The button is the menu's parent, so the menu lives on while refresh() has it detached and
    // can be found again by its name.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("buildFolderCleanItems"));
    qm::accessibility::nameMenu(menu, QStringLiteral("Clean"));
    auto* reset = menu->addAction(QStringLiteral("Reset Package\u2026"));
    reset->setObjectName(QStringLiteral("resetPackageAction"));
    connect(reset, &QAction::triggered, this, [this] { ask(QMBuildFolder::Depth::reset); });
    setMenu(menu);
    // The depth is decided at the moment of the click, from the same test that refresh() uses for
    // the label, so the button does what it says.
    connect(this, &QToolButton::clicked, this,
            [this] { ask(offersOnlyReset() ? QMBuildFolder::Depth::reset : QMBuildFolder::Depth::clean); });
    connect(&appVM, &QMAppViewModel::buildFolderUsageChanged, this, &QMBuildFolderCleanMenu::refresh);
    connect(&appVM, &QMAppViewModel::cleaningBuildFolderIDsChanged, this, &QMBuildFolderCleanMenu::refresh);
    connect(&appVM, &QMAppViewModel::buildFolderSweepProgressChanged, this, &QMBuildFolderCleanMenu::refresh);
    connect(&appVM, &QMAppViewModel::unreachableProjectIDsChanged, this, &QMBuildFolderCleanMenu::refresh);
    // Connects to the project's server and makes the first refresh, so it comes after the menu has
    // been set.
    setProject(project);
}

void QMBuildFolderCleanMenu::setProject(const QMProject& project) {
    project_ = project;
    // Ends the connection to the former project's server, whose changes would otherwise go on
    // refreshing this button. On the first call there is none yet, and disconnecting an empty
    // handle does nothing.
    disconnect(serverConnection_);
    if (appVM_)
        serverConnection_ = connect(appVM_->serverViewModel(project_), &QMServerViewModel::serverChanged, this,
                                    &QMBuildFolderCleanMenu::refresh);
    refresh();
}

// True when something is there but none of it is compiled output, as when 500 MB of dependencies
// remain after a clean: only a reset could free them. A folder not yet measured answers false and
// keeps the ordinary button.
bool QMBuildFolderCleanMenu::offersOnlyReset() const {
    if (!appVM_) return false;
    auto it = appVM_->buildFolderUsage().find(project_.id);
    return it != appVM_->buildFolderUsage().end() && it->second.total > 0 && it->second.buildProducts == 0;
}

// The first reason that applies is shown, and no value means the button may be used. A sweep over
// the build folders disables it even if this project is not the one being cleaned.
std::optional<QString> QMBuildFolderCleanMenu::disabledReason() const {
    if (!appVM_) return QStringLiteral("Cleaning\u2026");
    if (appVM_->cleaningBuildFolderIDs().count(project_.id) || appVM_->buildFolderSweepProgress())
        return QStringLiteral("Cleaning\u2026");
    if (appVM_->unreachableProjectIDs().count(project_.id)) {
        const auto status = appVM_->reachability(project_);
        // A project still marked unreachable whose folder has no such label falls through to the
        // checks below.
        if (auto label = status.shortLabel())
            return QStringLiteral("The project folder is ") + QString::fromStdString(*label).toLower() + QStringLiteral(".");
    }
    // A running server is no reason to refuse: the request made by ask() has it stopped. Only the
    // states in between block the button.
    const auto status = appVM_->serverViewModel(project_)->status();
    if (status == QMServerStatus::starting || status == QMServerStatus::building || status == QMServerStatus::stopping)
        return QStringLiteral("The server is building. Try again once it has finished.");
    auto it = appVM_->buildFolderUsage().find(project_.id);
    // Only a measured total of 0 disables the button; a folder not measured yet leaves it usable,
    // and the confirmation measures before it asks.
    if (it != appVM_->buildFolderUsage().end() && it->second.total == 0)
        return QStringLiteral("Nothing has been built yet.");
    return std::nullopt;
}

// The button itself is the parent, so each button has its own confirmation, and it goes when the
// button goes. Success is not announced; skipped folders still are.
void QMBuildFolderCleanMenu::ask(QMBuildFolder::Depth depth) {
    if (!appVM_) return;
    QMBuildFolderCleanRequest request;
    request.projects = {project_};
    request.depth = depth;
    request.stoppingServers = true;
    request.leftRunning = 0;
    request.announcesSuccess = false;
    QMBuildFolderClean::confirm(this, *appVM_, std::move(request));
}

// Recomputes everything from the present state, so it may run at any time and in any order of
// signals.
void QMBuildFolderCleanMenu::refresh() {
    const bool onlyReset = offersOnlyReset();
    setText(onlyReset ? QStringLiteral("Reset Package\u2026") : QStringLiteral("Clean\u2026"));
    setPopupMode(onlyReset ? QToolButton::DelayedPopup : QToolButton::MenuButtonPopup);
    // A plain button has no menu to offer.
    if (onlyReset && menu()) setMenu(nullptr);
    // Brings back the menu detached above once compiled output exists again; setMenu(nullptr) did
    // not delete it.
    if (!onlyReset && !menu()) {
        auto* items = findChild<QMenu*>(QStringLiteral("buildFolderCleanItems"));
        if (items) setMenu(items);
    }
    const auto reason = disabledReason();
    // One value drives both the enabled state and the tooltip, so a disabled button always says
    // why.
    setEnabled(!reason);
    setToolTip(reason ? qm::outside::rich(*reason) : QString::fromLatin1(helpText));
    updateGeometry();
}
