/*
 * Shows a server model's console output in a collapsible group, and a row that stores a project's
 * rebuild setting and reports the last automatic rebuild. In the console part, a signal for a new
 * line raises pending_ and starts a short timer, and flush() then appends that many lines from the
 * end of the model's list or hands over to reload(), which builds the text anew. While hidden, the
 * section only sets stale_, and showEvent() catches up from it. The open or closed state lives in
 * state_, and the widgets follow its signal. Both classes hold the server model in a QPointer and
 * connect to it in follow(), which must run once per model.
 */
#include "Views/Overview/QMOverviewConsoleSection.hpp"

#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Overview/QMOverviewRows.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include "Views/Binding/QMModelBinding.hpp"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

namespace style = qm::hostingStyle;
namespace rows = qm::overviewRows;

namespace {
// How long arriving lines are gathered before the view takes them.
constexpr int batchMilliseconds = 50;
}  // namespace

QMOverviewConsoleSection::QMOverviewConsoleSection(const QMProject& project, QMAppViewModel&,
                                                   QMServerViewModel& serverVM, QMOverviewState& state,
                                                   QWidget* parent)
    : QGroupBox(parent), project_(project), serverVM_(&serverVM), state_(state) {
    setObjectName(QStringLiteral("consoleSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout;
    toggle_ = rows::disclosure(QStringLiteral("Console"), "consoleToggle", this);
    header->addWidget(toggle_);
    header->addStretch(1);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("consoleLineCount"));
    count_->setFont(style::caption(font()));
    style::setTextColor(count_, style::tertiary(this));
    header->addWidget(count_);
    copyButton_ = new QToolButton(this);
    copyButton_->setObjectName(QStringLiteral("copyConsoleButton"));
    copyButton_->setAutoRaise(true);
    copyButton_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("doc.on.doc"), style::secondary(this), 14,
                                                   devicePixelRatioF())));
    copyButton_->setAccessibleName(QStringLiteral("Copy Console Output"));
    copyButton_->setToolTip(QStringLiteral("Copy all console output"));
    connect(copyButton_, &QToolButton::clicked, this, &QMOverviewConsoleSection::copyConsole);
    header->addWidget(copyButton_);
    layout->addLayout(header);

    empty_ = style::label(QString::fromUtf8(emptyText), font(), style::secondary(this), "consoleEmpty", this);
    empty_->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(empty_);
    lines_ = new QPlainTextEdit(this);
    lines_->setObjectName(QStringLiteral("consoleLines"));
    lines_->setAccessibleName(QStringLiteral("Console output"));
    lines_->setReadOnly(true);
    // The widget drops its oldest blocks beyond this limit, so flush() can append without
    // trimming: with 100 lines shown, adding 5 removes the first 5.
    lines_->setMaximumBlockCount(shownLines);
    lines_->setLineWrapMode(QPlainTextEdit::NoWrap);
    lines_->setFixedHeight(200);
    auto lineFont = rows::monospaced(font());
    lineFont.setPixelSize(11);
    lines_->setFont(lineFont);
    layout->addWidget(lines_);

    batch_ = new QTimer(this);
    // Single shot, and started by lineArrived() only when idle. The first line of a burst
    // therefore fixes the moment of the update, and steady output can't keep pushing it back.
    batch_->setSingleShot(true);
    batch_->setInterval(batchMilliseconds);
    connect(batch_, &QTimer::timeout, this, &QMOverviewConsoleSection::flush);

    // A click only writes to state_. The arrow and the text follow the state's signal, so a change
    // made elsewhere takes the same path.
    connect(toggle_, &QToolButton::toggled, this, [this](bool open) { state_.setConsoleExpanded(open); });
    connect(&state_, &QMOverviewState::consoleExpandedChanged, this, [this] {
        rows::setDisclosed(toggle_, state_.consoleExpanded());
        reload();
    });
    follow();
    rows::setDisclosed(toggle_, state_.consoleExpanded());
    reload();
}

void QMOverviewConsoleSection::setProject(const QMProject& project) { project_ = project; }

void QMOverviewConsoleSection::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    project_ = project;
    // A false result ends here with the old connections in place. Running follow() again on the
    // same model would connect lineArrived() twice, so one new line would count as two in
    // pending_.
    if (!qm::binding::rebind(serverVM_, serverVM, {this})) return;
    follow();
    // Lines gathered from the model before are not this one's.
    pending_ = 0;
    batch_->stop();
    rows::setDisclosed(toggle_, state_.consoleExpanded());
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    reload();
}

// Only adds connections. The caller must have set serverVM_ and dropped the connections to the
// model before.
void QMOverviewConsoleSection::follow() {
    connect(serverVM_, &QMServerViewModel::consoleLineAppended, this, &QMOverviewConsoleSection::lineArrived);
    // Cleared, or lines put back before its end: shown anew.
    auto showAnew = [this] {
        // The count refers to the end of the list as it was. Left standing, the next flush() would
        // take that many lines from a list that has since changed.
        pending_ = 0;
        batch_->stop();
        if (!isVisible()) {
            stale_ = true;
            return;
        }
        reload();
    };
    connect(serverVM_, &QMServerViewModel::consoleCleared, this, showAnew);
    connect(serverVM_, &QMServerViewModel::consoleRewritten, this, showAnew);
}

// With no lines, or once the model is gone, both the count and the copy button are hidden, so "0
// lines" is never seen.
void QMOverviewConsoleSection::refreshHeader() {
    const auto total = serverVM_ ? serverVM_->consoleLines().size() : 0;
    count_->setVisible(total > 0);
    copyButton_->setVisible(total > 0);
    count_->setText(total == 1 ? QStringLiteral("1 line") : QString::number(total) + QStringLiteral(" lines"));
}

// Closed, neither widget shows. Open, exactly one does: the hint while there are no lines, the
// text otherwise.
void QMOverviewConsoleSection::refreshContent() {
    const bool open = state_.consoleExpanded();
    const bool none = !serverVM_ || serverVM_->consoleLines().empty();
    empty_->setVisible(open && none);
    lines_->setVisible(open && !none);
}

// While hidden, lines aren't counted, because the reload() on the next show reads the model's list
// itself.
void QMOverviewConsoleSection::lineArrived() {
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    ++pending_;
    if (!batch_->isActive()) batch_->start();
}

void QMOverviewConsoleSection::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    if (stale_) reload();
}

// Runs when the batch timer ends, which can be after the section was hidden. pending_ may stay as
// it is then, since reload() sets it to zero.
void QMOverviewConsoleSection::flush() {
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    refreshHeader();
    // A closed section keeps its header count current but takes no text. Opening it calls
    // reload(), so the skipped lines aren't lost.
    if (!serverVM_ || !state_.consoleExpanded()) {
        pending_ = 0;
        refreshContent();
        return;
    }
    const auto& all = serverVM_->consoleLines();
    // Appending makes sense only for part of the view. A batch of 100 or more would replace all of
    // it, an empty document has nothing to add to, and a count larger than the list would put the
    // iterator below before its beginning.
    if (pending_ >= static_cast<std::size_t>(shownLines) || lines_->document()->isEmpty() || pending_ > all.size()) {
        reload();
        return;
    }
    // The view stays where the developer left it while lines come in.
    auto* bar = lines_->verticalScrollBar();
    // Read before the append, which can move the bar, and set again after it.
    const int position = bar->value();
    QStringList fresh;
    // With 240 lines in the list and 3 pending, this takes the entries at index 237 to 239.
    for (auto it = all.end() - static_cast<std::ptrdiff_t>(pending_); it != all.end(); ++it)
        fresh << QString::fromStdString(*it);
    pending_ = 0;
    lines_->appendPlainText(fresh.join(QLatin1Char('\n')));
    bar->setValue(position);
    refreshContent();
}

// Brings the view up to date from the model alone, whatever was pending or missed, so it clears
// both markers first.
void QMOverviewConsoleSection::reload() {
    pending_ = 0;
    stale_ = false;
    refreshHeader();
    refreshContent();
    if (!serverVM_ || !state_.consoleExpanded()) {
        // A closed section holds no text; the emptied document also makes a later flush() choose
        // reload().
        lines_->clear();
        return;
    }
    const auto& all = serverVM_->consoleLines();
    // 250 lines start at index 150, and 40 lines start at 0. The size is compared first because
    // the subtraction is unsigned and would wrap around for a short list.
    const auto from = all.size() > static_cast<std::size_t>(shownLines) ? all.size() - shownLines : 0;
    QStringList shown;
    for (auto i = from; i < all.size(); ++i) shown << QString::fromStdString(all[i]);
    lines_->setPlainText(shown.join(QLatin1Char('\n')));
}

// Uses no member of the section, so copyConsole() can run it on another thread. The reserve counts
// one line feed per line, one more than needed: "ab" and "c" reserve 5 bytes and fill 4.
QString QMOverviewConsoleSection::joined(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return QString::fromStdString(text);
}

void QMOverviewConsoleSection::copyConsole() {
    if (!serverVM_) return;
    const auto& all = serverVM_->consoleLines();
    // Copied before the work leaves this thread, because the model's list can change while the
    // lines are being joined.
    auto snapshot = std::make_shared<std::vector<std::string>>(all.begin(), all.end());
    // Captures nothing and takes the lines as a parameter. The coroutine outlives this local
    // lambda, so a capture would be gone when it resumes, whereas the parameter lives in its
    // frame.
    auto work = [](std::shared_ptr<std::vector<std::string>> lines) -> qm::async<void> {
        std::function<QString()> join = [lines] { return joined(*lines); };
        auto text = co_await qm::offThread<QString>(std::move(join));
        auto* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
    };
    copy_ = QMTask::spawn(work(std::move(snapshot)));
}

// ---------------------------------------------------------------------------
// Rebuild on save

QMRebuildOnSaveRow::QMRebuildOnSaveRow(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                                       QMOverviewState&, QWidget* parent)
    : QWidget(parent), project_(project), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("rebuildOnSaveRow"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    toggle_ = new QCheckBox(QStringLiteral("Rebuild on Save"), this);
    toggle_->setObjectName(QStringLiteral("rebuildOnSaveToggle"));
    auto palette = toggle_->palette();
    palette.setColor(QPalette::Highlight, QMBrand::ember());
    toggle_->setPalette(palette);
    layout->addWidget(toggle_);
    auto* note = style::label(QString::fromUtf8(explanation), style::caption(font()), style::secondary(this),
                              "rebuildOnSaveNote", this);
    note->setContentsMargins(24, 0, 0, 0);
    layout->addWidget(note);
    lastRebuildValue_ = rows::value(QString(), "lastRebuildValue", this);
    lastRebuild_ = rows::labelled(QStringLiteral("Last Rebuild"), lastRebuildValue_, "lastRebuildRow", this);
    layout->addSpacing(6);
    layout->addWidget(lastRebuild_);
    // Every way the box changes (a click, the keyboard, an accessible press)
    // stores; the row's own updates below change it without a signal.
    connect(toggle_, &QCheckBox::toggled, this, &QMRebuildOnSaveRow::setRebuildOnSave);
    follow();
    refresh();
}

void QMRebuildOnSaveRow::setProject(const QMProject& project) {
    project_ = project;
    refresh();
}

// Connects only if the model changed, but takes the project either way; setProject() then
// refreshes both the box and the last rebuild.
void QMRebuildOnSaveRow::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    setProject(project);
}

void QMRebuildOnSaveRow::follow() {
    connect(serverVM_, &QMServerViewModel::lastAutoRebuildChanged, this, &QMRebuildOnSaveRow::refresh);
}

bool QMRebuildOnSaveRow::rebuildOnSave() const { return project_.rebuildsOnFileChange(); }

void QMRebuildOnSaveRow::setRebuildOnSave(bool on) {
    if (!appVM_ || on == rebuildOnSave()) return;
    // The change is made on a copy, so project_ still holds the stored setting if storing fails,
    // and refresh() can put the box back from it.
    QMProject copy = project_;
    copy.restartsOnFileChange = on;
    if (!QMStateAction::run(*appVM_, "Couldn\u2019t change Rebuild on Save", [&] { appVM_->updateProject(copy); })) {
        // Not stored (another copy of Quillmere owns the projects): the toggle
        // keeps showing the stored setting.
        refresh();
        return;
    }
    project_ = copy;
    if (serverVM_ && serverVM_->status() != QMServerStatus::stopped) {
        // Watching is ended for either value and begun again only when switched on, with the
        // project as just stored.
        serverVM_->endWatching();
        if (on) serverVM_->beginWatching(copy);
    }
    refresh();
}

void QMRebuildOnSaveRow::refresh() {
    {
        // Setting the box in code would otherwise emit toggled and call setRebuildOnSave(). The
        // block ends with this scope, so later clicks are heard.
        const QSignalBlocker quiet(toggle_);
        toggle_->setChecked(rebuildOnSave());
    }
    // The conditional yields a temporary optional, which the reference keeps alive to the end of
    // the function.
    const auto& last = serverVM_ ? serverVM_->lastAutoRebuild() : std::nullopt;
    lastRebuild_->setVisible(last.has_value());
    if (last)
        lastRebuildValue_->setText(rows::timeOfDay(last->at) + QStringLiteral(" \u2014 ") +
                                   QString::fromStdString(last->summary()));
}
