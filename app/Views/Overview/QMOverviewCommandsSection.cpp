/*
 * Lists a project's commands with buttons to run them, shows the output of the last run and asks
 * before migrations are reverted. The server model holds the data: follow() connects its signals
 * to rebuild(), which makes the command rows anew, and to refreshLastRun(), which updates a
 * lasting group in place. Clicks start tasks on the model, and their results come back through
 * those signals. A revert takes a detour through QMOverviewState: the button sets a flag, its
 * signal opens the dialog, and the dialog's end clears the flag and, if confirmed, runs the
 * command.
 */
#include "Views/Overview/QMOverviewCommandsSection.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Async/QMTask.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Overview/QMOverviewRows.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include "Views/Binding/QMModelBinding.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace style = qm::hostingStyle;
namespace rows = qm::overviewRows;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QProgressBar* smallProgress(const char* name, QWidget* parent) {
    auto* progress = new QProgressBar(parent);
    progress->setObjectName(name);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(48, 8);
    return progress;
}

// The layout has no parent yet. The caller must install it with setLayout or addLayout, which then
// takes ownership.
QVBoxLayout* column(int spacing) {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

QMOverviewCommandsSection::QMOverviewCommandsSection(const QMProject& project, QMAppViewModel& appVM,
                                                     QMServerViewModel& serverVM, QMOverviewState& state,
                                                     QWidget* parent)
    : QGroupBox(QStringLiteral("Commands"), parent), project_(project), appVM_(&appVM), serverVM_(&serverVM),
      state_(state) {
    setObjectName(QStringLiteral("commandsSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    // The command rows have a layout of their own, so rebuild() can clear it and leave the last
    // run's group alone.
    rows_ = column(10);
    layout->addLayout(rows_);

    // The last run: a group closed at first, whose open state is its own.
    lastRun_ = new QWidget(this);
    lastRun_->setObjectName(QStringLiteral("lastRunGroup"));
    auto* group = column(6);
    lastRun_->setLayout(group);
    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    lastRunToggle_ = rows::disclosure(QString(), "lastRunToggle", lastRun_);
    lastRunToggle_->setFont(style::callout(font()));
    lastRunIcon_ = new QLabel(lastRun_);
    lastRunIcon_->setObjectName(QStringLiteral("lastRunIcon"));
    header->addWidget(lastRunIcon_);
    header->addWidget(lastRunToggle_);
    header->addStretch(1);
    group->addLayout(header);
    lastRunOutput_ = new QPlainTextEdit(lastRun_);
    lastRunOutput_->setObjectName(QStringLiteral("lastRunOutput"));
    lastRunOutput_->setAccessibleName(QStringLiteral("Output of the last run"));
    lastRunOutput_->setReadOnly(true);
    lastRunOutput_->setFont(rows::monospaced(style::caption(font())));
    lastRunOutput_->setMaximumHeight(220);
    // Matches the unchecked toggle. The connection below reports changes only, so the starting
    // state has to be set by hand.
    lastRunOutput_->setVisible(false);
    group->addWidget(lastRunOutput_);
    // The toggle alone holds the open state. refreshLastRun() does not touch it, so an open group
    // stays open when a new run replaces the text.
    connect(lastRunToggle_, &QToolButton::toggled, lastRunOutput_, &QWidget::setVisible);
    layout->addWidget(lastRun_);

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &QMOverviewCommandsSection::refreshTimer);

    // Comes after the widgets and the timer are made, because the slots use them without a null
    // check. The signals report later changes only, so the three refresh calls below bring in the
    // present state, including a confirmation that is already asked for.
    follow();
    connect(&state_, &QMOverviewState::confirmingRevertChanged, this, &QMOverviewCommandsSection::syncConfirmation);
    rebuild();
    refreshLastRun();
    syncConfirmation();
}

// No rebuild is needed: the rows show nothing of the project, and the project is read when a
// command starts.
void QMOverviewCommandsSection::setProject(const QMProject& project) { project_ = project; }

void QMOverviewCommandsSection::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    project_ = project;
    // When the helper answers false, only the project is replaced and the rows stay as they are.
    // Otherwise the model's signals are connected again and the contents are made anew.
    if (!qm::binding::rebind(serverVM_, serverVM, {this})) return;
    follow();
    // The output on show came from the previous model, so the group starts closed again.
    lastRunToggle_->setChecked(false);
    rebuild();
    refreshLastRun();
    syncConfirmation();
}

// Makes connections without removing earlier ones, so it must run once for each model bound. A
// second call for the same model would rebuild the rows twice for one signal.
void QMOverviewCommandsSection::follow() {
    auto* model = serverVM_.data();
    // The braced list compiles because these signals share one signature; a signal with other
    // parameters needs its own connect.
    for (auto signal : {&QMServerViewModel::vaporCommandsChanged, &QMServerViewModel::isDiscoveringCommandsChanged,
                        &QMServerViewModel::discoveryStartedAtChanged, &QMServerViewModel::commandsErrorChanged,
                        &QMServerViewModel::runningCommandChanged, &QMServerViewModel::serverChanged,
                        &QMServerViewModel::lastCommandRunChanged})
        connect(model, signal, this, &QMOverviewCommandsSection::rebuild);
    // This signal also triggers rebuild() above, since the intro picks its error icon by whether
    // the last run succeeded.
    connect(model, &QMServerViewModel::lastCommandRunChanged, this, &QMOverviewCommandsSection::refreshLastRun);
}

void QMOverviewCommandsSection::readCommands() {
    if (!serverVM_) return;
    // The read belongs to the server model; it goes on if the overview goes.
    QMTask::spawn(serverVM_->discoverCommands(project_, appVM_.data())).detach();
}

void QMOverviewCommandsSection::run(const std::string& command, std::vector<std::string> arguments) {
    if (!serverVM_) return;
    QMTask::spawn(serverVM_->runCommand(command, std::move(arguments), project_, appVM_.data())).detach();
}

QString QMOverviewCommandsSection::lastRunTitle(const std::string& name, bool succeeded, QMDate finishedAt) {
    return text(name) + QStringLiteral(" \u2014 ") + (succeeded ? QStringLiteral("finished") : QStringLiteral("failed")) +
           QStringLiteral(" at ") + rows::timeOfDay(finishedAt);
}

// Leaves the hours out below one hour: 65 seconds give "1:05", and 3725 seconds give "1:02:05".
QString QMOverviewCommandsSection::elapsed(QMDate since, QMDate now) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    // The start can lie after now if the clock was set back; the count then stays at zero.
    if (seconds < 0) seconds = 0;
    const auto hours = seconds / 3600, minutes = (seconds / 60) % 60, rest = seconds % 60;
    auto two = [](long long n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (hours > 0) return QString::number(hours) + ':' + two(minutes) + ':' + two(rest);
    return QString::number(minutes) + ':' + two(rest);
}

void QMOverviewCommandsSection::rebuild() {
    rows::clear(rows_);
    // The label belonged to the intro that was just cleared. makeIntro() sets the pointer again if
    // it shows progress, and refreshTimer() skips a null one.
    timerText_ = nullptr;
    if (!serverVM_) return;
    if (serverVM_->vaporCommands().empty()) {
        rows_->addWidget(makeIntro());
    } else {
        if (serverVM_->hasMigrateCommand()) rows_->addWidget(makeMigrationRow());
        // The migrate command has its own row above, so it is left out here to avoid showing it
        // twice.
        for (const auto& command : serverVM_->runnableCommands())
            if (command.name != "migrate") rows_->addWidget(makeCommandRow(command.name, command.help));
    }
    // Comes last because it writes the elapsed time into the label that makeIntro() may just have
    // made.
    refreshTimer();
}

QWidget* QMOverviewCommandsSection::makeIntro() {
    auto* intro = new QWidget(this);
    intro->setObjectName(QStringLiteral("commandsIntro"));
    auto* row = new QHBoxLayout(intro);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = column(4);
    const bool discovering = serverVM_->isDiscoveringCommands();
    if (discovering) {
        auto* progressRow = new QHBoxLayout;
        progressRow->setSpacing(8);
        progressRow->addWidget(smallProgress("commandsProgress", intro), 0, Qt::AlignVCenter);
        auto* lines = column(2);
        timerText_ = style::label(QString::fromUtf8(progressText), style::callout(font()), style::secondary(this),
                                  "commandsProgressText", intro);
        lines->addWidget(timerText_);
        lines->addWidget(style::label(QString::fromUtf8(firstReadNote), style::caption(font()), style::tertiary(this),
                                      "commandsFirstReadNote", intro));
        progressRow->addLayout(lines, 1);
        texts->addLayout(progressRow);
    } else {
        texts->addWidget(style::label(QString::fromUtf8(introText), style::callout(font()), style::secondary(this),
                                      "commandsIntroText", intro));
    }
    const auto& error = serverVM_->commandsError();
    // An error from an earlier attempt is held back while a new read is under way.
    if (error && !discovering) {
        const auto& last = serverVM_->lastCommandRun();
        // The warning triangle is kept for an error that stands beside a failed last run; other
        // errors get the neutral info icon.
        const bool warning = last && !last->succeeded;
        texts->addWidget(style::symbolLabel(warning ? QStringLiteral("exclamationmark.triangle.fill")
                                                    : QStringLiteral("info.circle"),
                                            warning ? style::orange() : style::secondary(this), text(*error),
                                            style::caption(font()), palette().color(QPalette::WindowText),
                                            "commandsError", intro));
    }
    row->addLayout(texts, 1);
    auto* button = new QPushButton(error ? QStringLiteral("Try Again") : QStringLiteral("Read Commands"), intro);
    button->setObjectName(QStringLiteral("readCommandsButton"));
    // Off during a read, which rules out starting a second one here, and while the server is being
    // built or started.
    button->setEnabled(!discovering && !serverVM_->isBuildingOrStarting());
    connect(button, &QPushButton::clicked, this, &QMOverviewCommandsSection::readCommands);
    row->addWidget(button, 0, Qt::AlignTop);
    return intro;
}

QWidget* QMOverviewCommandsSection::makeMigrationRow() {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("migrationRow"));
    auto* texts = column(2);
    row->setLayout(texts);
    // The title shares its line with the controls; the note takes the row's
    // whole width below them, so that it wraps where the row does.
    auto* line = new QHBoxLayout;
    line->addWidget(new QLabel(QStringLiteral("Migrations"), row));
    line->addStretch(1);
    const auto& running = serverVM_->runningCommand();
    // A revert runs under the name "migrate" too, so the progress bar replaces both buttons for
    // either direction.
    if (running && *running == "migrate") {
        line->addWidget(smallProgress("migrationProgress", row), 0, Qt::AlignVCenter);
    } else {
        auto* revert = new QPushButton(QStringLiteral("Revert Last Batch\u2026"), row);
        revert->setObjectName(QStringLiteral("revertMigrationsButton"));
        // Only asks for the confirmation. The command itself starts in syncConfirmation() once the
        // dialog is confirmed.
        connect(revert, &QPushButton::clicked, this, [this] { state_.setConfirmingRevert(true); });
        auto* apply = new QPushButton(QStringLiteral("Run Migrations"), row);
        apply->setObjectName(QStringLiteral("runMigrationsButton"));
        style::makeProminent(apply);
        // The --yes flag answers the question Vapor's migrate command would otherwise put to the
        // terminal.
        connect(apply, &QPushButton::clicked, this, [this] { run("migrate", {"--yes"}); });
        line->addWidget(revert);
        line->addWidget(apply);
    }
    texts->addLayout(line);
    texts->addWidget(style::label(QStringLiteral("Applies your Fluent migrations, or rolls back the last batch."),
                                  style::caption(font()), style::secondary(this), "migrationNote", row));
    // Disabled while a command runs, whichever it is, so a second one cannot be started from here.
    // The change of the running command rebuilds the row and so enables it again.
    row->setEnabled(!running);
    return row;
}

QWidget* QMOverviewCommandsSection::makeCommandRow(const std::string& name, const std::string& help) {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("commandRow:") + text(name));
    auto* texts = column(2);
    row->setLayout(texts);
    auto* line = new QHBoxLayout;
    auto* title = qm::outside::label(text(name), row);
    title->setObjectName(QStringLiteral("commandName"));
    title->setFont(rows::monospaced(font()));
    line->addWidget(title);
    line->addStretch(1);
    const auto& running = serverVM_->runningCommand();
    // Just the row of the running command swaps its button for a progress bar. The others keep
    // theirs, greyed out by the setEnabled call below.
    if (running && *running == name) {
        line->addWidget(smallProgress("commandProgress", row), 0, Qt::AlignVCenter);
    } else {
        auto* button = new QPushButton(QStringLiteral("Run"), row);
        button->setObjectName(QStringLiteral("runCommandButton"));
        // The name is captured by value because the click comes long after the reference passed in
        // may have ended.
        connect(button, &QPushButton::clicked, this, [this, name] { run(name); });
        line->addWidget(button);
    }
    texts->addLayout(line);
    if (!help.empty())
        texts->addWidget(style::label(text(help), style::caption(font()), style::secondary(this), "commandHelp", row));
    row->setEnabled(!running);
    return row;
}

void QMOverviewCommandsSection::refreshLastRun() {
    // The conditional yields a temporary optional, which the const reference keeps alive until the
    // function returns. A model that is gone counts as no run, and the group is hidden.
    const auto& last = serverVM_ ? serverVM_->lastCommandRun() : std::nullopt;
    lastRun_->setVisible(last.has_value());
    if (!last) return;
    // The command line is the project's own: its "&" is no shortcut.
    lastRunToggle_->setText(qm::outside::menuText(lastRunTitle(last->name, last->succeeded, last->finishedAt)));
    // The icon is drawn as high as a line of the title beside it.
    const int side = QFontMetrics(lastRunToggle_->font()).height();
    lastRunIcon_->setPixmap(qm::symbols::pixmap(
        last->succeeded ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill"),
        last->succeeded ? style::green() : style::orange(), side, devicePixelRatioF()));
    lastRunOutput_->setPlainText(last->output.empty() ? QStringLiteral("No output.") : text(last->output));
}

void QMOverviewCommandsSection::refreshTimer() {
    // Both the flag and a start time are needed. A read without a start time shows the plain
    // progress text and no counter.
    const bool counting = serverVM_ && serverVM_->isDiscoveringCommands() && serverVM_->discoveryStartedAt();
    if (!counting) {
        timer_->stop();
        if (timerText_) timerText_->setText(QString::fromUtf8(progressText));
        return;
    }
    // Starting a running timer begins its interval afresh, so frequent rebuilds would keep pushing
    // the next tick back.
    if (!timer_->isActive()) timer_->start();
    // There is no label when commands are read again while a list is already on show, because the
    // intro is then not made.
    if (!timerText_) return;
    timerText_->setText(QString::fromUtf8(progressText) + QLatin1Char(' ') +
                        elapsed(*serverVM_->discoveryStartedAt(), qm::date::now()));
}

// Brings the dialog in line with the flag in both directions. It may be called repeatedly: a
// dialog that is already open is kept, and a cleared flag closes it.
void QMOverviewCommandsSection::syncConfirmation() {
    if (!state_.confirmingRevert()) {
        if (confirmation_) confirmation_->close();
        return;
    }
    if (confirmation_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(revertTitle), QString::fromUtf8(revertTitle),
                                QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("revertMigrationsConfirmation"));
    box->setInformativeText(QString::fromUtf8(revertMessage));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    auto* revert = box->addButton(QStringLiteral("Revert"), QMessageBox::DestructiveRole);
    revert->setObjectName(QStringLiteral("revertAction"));
    // Makes Cancel the answer to the Enter key, so that a revert takes a deliberate choice.
    box->setDefaultButton(QMessageBox::Cancel);
    confirmation_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, revert] {
        const bool confirmed = box->clickedButton() == revert;
        // Cleared before the flag, because changing the flag can call syncConfirmation() again,
        // which would otherwise try to close the dialog that is just finishing.
        confirmation_.clear();
        state_.setConfirmingRevert(false);
        // The button was read at the top, so the command starts with the dialog's state already
        // put away. Closing the dialog in another way counts as cancelling.
        if (confirmed) run("migrate", {"--revert", "--yes"});
    });
    // Returns at once; the answer arrives through the finished signal connected above.
    box->open();
}
