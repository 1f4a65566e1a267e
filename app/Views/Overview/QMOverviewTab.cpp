/*
 * Builds one scrolling column of project sections and keeps it in step with the application model
 * and one server model. The constructor lays the column out, follow() wires the server model's
 * signals to refresh(), and refresh() decides which rows and sections show, making or deleting the
 * database and Redis ones as it goes. Sections are handed a reference to state_, and a show flag
 * raised there leads by signal to presentSettings() or presentPublish(). rebind() moves the same
 * widgets to another project, and has to close the sheets, reset the state and rewire the signals
 * before it refreshes.
 */
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Models/QMBuildExpectationTexts.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewCommandsSection.hpp"
#include "Views/Overview/QMOverviewConsoleSection.hpp"
#include "Views/Overview/QMOverviewDatabaseSection.hpp"
#include "Views/Overview/QMOverviewProjectInfoSection.hpp"
#include "Views/Overview/QMOverviewPublishSection.hpp"
#include "Views/Overview/QMOverviewQuickActionsSection.hpp"
#include "Views/Overview/QMOverviewRedisSection.hpp"
#include "Views/Overview/QMOverviewVersionsSection.hpp"
#include "Views/Overview/QMServerControls.hpp"
#include "Views/ProjectTabs/QMProjectSettingsSheet.hpp"
#include "Views/Publish/QMPublishSheet.hpp"
#include "Views/Services/QMShareControl.hpp"
#include "Views/Widgets/QMGroupBoxFrames.hpp"
#include "Views/Binding/QMModelBinding.hpp"
#include "Views/Common/QMServerStatusText.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace {

namespace style = qm::detailstyle;

// A labelled row of the Server section: the title left, the value right.
QWidget* labelledRow(const QString& title, QLabel*& value, QWidget* parent) {
    // The new value label comes back through `value`, a reference to the caller's pointer, so
    // uptime_ and pid_ can be filled later without searching the row.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row));
    layout->addStretch(1);
    value = qm::outside::label(row);
    style::setTextColor(value, style::secondary(row->palette()));
    layout->addWidget(value);
    return row;
}

}  // namespace

// The order of the addSection() calls is the order on screen. refresh() runs last because it uses
// the rows, the ticker and the section holders without null checks, so all of them must have been
// built by then.
QMOverviewTab::QMOverviewTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                             QWidget* parent)
    : QWidget(parent), project_(project), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("overviewTab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    scroll->setObjectName(QStringLiteral("overviewScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(scroll);
    form->setObjectName(QStringLiteral("overviewForm"));
    column_ = new QVBoxLayout(form);
    column_->setContentsMargins(20, 16, 20, 16);
    column_->setSpacing(10);
    scroll->setWidget(form);
    outer->addWidget(scroll);

    // Server: the controls, the build note, rebuild on save, uptime and PID.
    auto* server = new QWidget(form);
    auto* rows = new QVBoxLayout(server);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    controls_ = new QMServerControls(project_, appVM, serverVM, server);
    rows->addWidget(controls_);
    buildNote_ = qm::outside::label(server);
    buildNote_->setObjectName(QStringLiteral("buildNote"));
    buildNote_->setWordWrap(true);
    auto noteFont = buildNote_->font();
    // The note scales with the label's own font: 12 points becomes 10.2.
    noteFont.setPointSizeF(noteFont.pointSizeF() * 0.85);
    buildNote_->setFont(noteFont);
    style::setTextColor(buildNote_, style::secondary(palette()));
    auto* noteRow = new QHBoxLayout;
    noteRow->setSpacing(6);
    auto* hourglass = new QLabel(server);
    hourglass->setObjectName(QStringLiteral("buildNoteIcon"));
    // The icon's colour is chosen once, here: a window colour with a lightness below 128, on Qt's
    // scale of 0 to 255, passes true.
    hourglass->setPixmap(qm::symbols::pixmap(QStringLiteral("hourglass"),
                                             QMBrand::emberText(palette().color(QPalette::Window).lightness() < 128), 12));
    noteRow->addWidget(hourglass, 0, Qt::AlignTop);
    noteRow->addWidget(buildNote_, 1);
    rows->addLayout(noteRow);
    buildNoteIcon_ = hourglass;
    rebuildRow_ = new QMRebuildOnSaveRow(project_, appVM, serverVM, state_, server);
    rows->addWidget(rebuildRow_);
    uptimeRow_ = labelledRow(QStringLiteral("Uptime"), uptime_, server);
    uptimeRow_->setObjectName(QStringLiteral("uptimeRow"));
    rows->addWidget(uptimeRow_);
    pidRow_ = labelledRow(QStringLiteral("PID"), pid_, server);
    pidRow_->setObjectName(QStringLiteral("pidRow"));
    rows->addWidget(pidRow_);
    addSection(QStringLiteral("server"), QStringLiteral("Server"), server);
    // The timer is only prepared here; refreshUptime() starts it once the server has a start time
    // and stops it when there is none.
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &QMOverviewTab::refreshUptime);

    share_ = new QMShareControl(&serverVM, form);
    addSection(QStringLiteral("share"), QStringLiteral("Share"), share_);
    commands_ = new QMOverviewCommandsSection(project_, appVM, serverVM, state_, form);
    addSection(QStringLiteral("commands"), QString(), commands_);
    console_ = new QMOverviewConsoleSection(project_, appVM, serverVM, state_, form);
    addSection(QStringLiteral("console"), QString(), console_);
    quickActions_ = new QMOverviewQuickActionsSection(project_, appVM, serverVM, state_, form);
    addSection(QStringLiteral("quickActions"), QString(), quickActions_);
    info_ = new QMOverviewProjectInfoSection(project_, appVM, serverVM, state_, form);
    addSection(QStringLiteral("project"), QString(), info_);
    versions_ = new QMOverviewVersionsSection(project_, appVM, serverVM, state_, form);
    addSection(QStringLiteral("versions"), QString(), versions_);
    // These two holders start empty and only keep a place in the column. keepSection() fills them
    // later, so a section that arrives late still lands between Versions and Publish.
    addSection(QStringLiteral("database"), QString(), nullptr);
    addSection(QStringLiteral("redis"), QString(), nullptr);
    publish_ = new QMOverviewPublishSection(project_, appVM, serverVM, state_, form);
    addSection(QStringLiteral("publish"), QString(), publish_);
    column_->addStretch(1);

    follow();
    connect(&appVM, &QMAppViewModel::databasesChanged, this, &QMOverviewTab::refresh);
    // A hidden tab leaves the request where it is, and showEvent() picks it up later.
    connect(&appVM, &QMAppViewModel::projectSettingsRequestChanged, this, [this] {
        if (isVisible()) takeSettingsRequest();
    });
    connect(&state_, &QMOverviewState::showProjectSettingsChanged, this, &QMOverviewTab::presentSettings);
    connect(&state_, &QMOverviewState::showPublishChanged, this, &QMOverviewTab::presentPublish);
    refresh();
}

// state_ is a member, so it dies before the QWidget base class deletes the remaining children.
// Left to that, the sections would outlive the state they refer to, and a sheet's destroyed
// handler would write to it after its end.
QMOverviewTab::~QMOverviewTab() {
    // The sheets and the sections go while the state they share still exists.
    delete settingsSheet_.data();
    delete publishSheet_.data();
    delete scroll_;
}

// With a header and content the section gets a group box, with content alone it goes in bare, and
// with neither the holder stays empty. The name is used twice: "share" gives the object name
// "section-share" and is also the key that section() looks for.
QWidget* QMOverviewTab::addSection(const QString& name, const QString& header, QWidget* content) {
    // The frame's own sections get a titled group; the others bring theirs.
    auto* holder = new QWidget(column_->parentWidget());
    holder->setObjectName(QStringLiteral("section-") + name);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!header.isEmpty() && content) {
        auto* group = new QGroupBox(header, holder);
        auto* inside = new QVBoxLayout(group);
        inside->addWidget(content);
        layout->addWidget(group);
    } else if (content) {
        layout->addWidget(content);
    }
    column_->addWidget(holder);
    sections_.emplace_back(name, holder);
    return holder;
}

// An unknown name gives null. refresh() and keepSection() use the result untested, so their names
// must match those registered in the constructor.
QWidget* QMOverviewTab::section(const QString& name) const {
    for (const auto& [key, frame] : sections_)
        if (key == name) return frame;
    return nullptr;
}

// Takes new data for the project while the server model stays the same. The database and Redis
// sections may not exist; if refresh() makes one, it is built from the project_ assigned here.
void QMOverviewTab::setProject(const QMProject& project) {
    project_ = project;
    controls_->setProject(project);
    rebuildRow_->setProject(project);
    commands_->setProject(project);
    console_->setProject(project);
    quickActions_->setProject(project);
    info_->setProject(project);
    versions_->setProject(project);
    if (database_) database_->setProject(project);
    if (redis_) redis_->setProject(project);
    publish_->setProject(project);
    refresh();
}

void QMOverviewTab::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    // Same project and same model means only the project's data changed, so open sheets, the view
    // state and the scroll position are kept.
    if (project.id == project_.id && serverVM_.data() == &serverVM) {
        setProject(project);
        return;
    }
    // The sheets of the project before go with it.
    delete settingsSheet_.data();
    // Deleting a sheet runs its destroyed handler, which lowers its show flag in state_. This
    // happens before the reset below, while signals still flow, and the present method then
    // returns at its first test.
    delete publishSheet_.data();
    {
        // The sections read the state afresh as they are bound below.
        const QSignalBlocker quiet(&state_);
        // With signals on, the reset could make sections redraw while they still hold the project
        // before.
        state_.reset();
    }
    // The braces name the receiver whose connections are concerned, here the tab itself. follow()
    // runs only when the helper answers true, since it adds connections without checking for
    // existing ones.
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    project_ = project;
    controls_->rebind(project, serverVM);
    rebuildRow_->rebind(project, serverVM);
    share_->rebind(serverVM);
    commands_->rebind(project, serverVM);
    console_->rebind(project, serverVM);
    quickActions_->rebind(project, serverVM);
    info_->rebind(project, serverVM);
    versions_->rebind(project, serverVM);
    if (database_) database_->setProject(project);
    if (redis_) redis_->setProject(project);
    publish_->setProject(project);
    refresh();
    // Another project's page opens at its top.
    static_cast<QScrollArea*>(scroll_)->verticalScrollBar()->setValue(0);
    // A tab that is already visible gets no show event from a rebind, so a request waiting for the
    // new project has to be taken here, after project_ has changed.
    if (isVisible()) takeSettingsRequest();
}

// Connecting twice to one model would run refresh() twice for each signal, so this is called once
// per bound model: by the constructor and by rebind().
void QMOverviewTab::follow() {
    connect(serverVM_, &QMServerViewModel::serverChanged, this, &QMOverviewTab::refresh);
    connect(serverVM_, &QMServerViewModel::buildExpectationChanged, this, &QMOverviewTab::refresh);
    connect(serverVM_, &QMServerViewModel::shareStateChanged, this, &QMOverviewTab::refresh);
}

// Shows at most two neighbouring units and drops the finer ones. 125 seconds gives "2 min, 5 sec",
// 3725 gives "1 hr, 2 min", and 90060 gives "1 day, 1 hr", its one minute left out because of the
// day.
QString QMOverviewTab::uptime(std::chrono::seconds since) {
    // A start time ahead of the clock gives a negative span, which counts as zero and reads "0
    // sec".
    const auto total = std::max<long long>(0, since.count());
    const long long days = total / 86400, hours = (total / 3600) % 24, minutes = (total / 60) % 60,
                    seconds = total % 60;
    QStringList parts;
    if (days) parts << QStringLiteral("%1 %2").arg(days).arg(days == 1 ? "day" : "days");
    if (hours) parts << QStringLiteral("%1 hr").arg(hours);
    if (minutes && !days) parts << QStringLiteral("%1 min").arg(minutes);
    // Seconds are added even when zero, so a span under an hour never yields an empty text: 60
    // gives "1 min, 0 sec".
    if (!days && !hours) parts << QStringLiteral("%1 sec").arg(seconds);
    return parts.join(QStringLiteral(", "));
}

void QMOverviewTab::refresh() {
    if (!appVM_ || !serverVM_) return;
    const auto& server = serverVM_->server();
    const auto explanation = QMBuildExpectationTexts::explanation(serverVM_->buildExpectation());
    // The explanation is optional and is dereferenced below only when `note` is true, so this test
    // also guards that access.
    const bool note = server.status == QMServerStatus::building && explanation.has_value();
    buildNote_->setText(note ? QString::fromStdString(*explanation) : QString());
    buildNote_->setVisible(note);
    buildNoteIcon_->setVisible(note);
    uptimeRow_->setVisible(server.startedAt.has_value());
    pidRow_->setVisible(server.pid.has_value());
    // Without a process id the old text stays in the label, but its row has just been hidden.
    if (server.pid) pid_->setText(QString::number(*server.pid));
    refreshUptime();

    auto showSection = [this](const QString& name, bool shown) { section(name)->setVisible(shown); };
    // The share section shows while the server runs, and while a share lives (so
    // that it can always be stopped).
    const auto share = serverVM_->shareState().kind;
    showSection(QStringLiteral("share"), server.status == QMServerStatus::running ||
                                             share == QMShareState::Kind::shared ||
                                             share == QMShareState::Kind::connecting);

    // The database and Redis sections exist while the project has such a record.
    showSection(QStringLiteral("database"), keepSection(database_, QStringLiteral("database"), appVM_->database(project_).has_value()));
    showSection(QStringLiteral("redis"), keepSection(redis_, QStringLiteral("redis"), appVM_->redis(project_).has_value()));
}

template <class Section>
bool QMOverviewTab::keepSection(QPointer<Section>& held, const QString& name, bool wanted) {
    // Does nothing when the section already matches `wanted`, so repeated refreshes keep the same
    // widget and whatever it holds.
    if (wanted && !held) {
        held = new Section(project_, *appVM_, *serverVM_, state_, section(name));
        qm::groupBoxFrames::lighten(held);
        section(name)->layout()->addWidget(held);
    } else if (!wanted && held) {
        // Deleting the widget also takes it out of its layout and clears the QPointer, so a later
        // call with `wanted` true builds a new one.
        delete held.data();
    }
    return wanted;
}

// Runs both from refresh() and from each tick, so the timer stops by itself once the start time or
// the server model is gone.
void QMOverviewTab::refreshUptime() {
    const auto started = serverVM_ ? serverVM_->server().startedAt : std::nullopt;
    if (!started) {
        ticker_->stop();
        return;
    }
    uptime_->setText(uptime(std::chrono::duration_cast<std::chrono::seconds>(qm::date::now() - *started)));
    // Starting a running QTimer restarts its interval, so frequent refreshes would keep putting
    // off the next tick.
    if (!ticker_->isActive()) ticker_->start();
}

void QMOverviewTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    takeSettingsRequest();
}

void QMOverviewTab::takeSettingsRequest() {
    if (!appVM_) return;
    // No request compares unequal as well, so this one test covers both that case and a request
    // meant for another project, which is left untouched.
    if (appVM_->projectSettingsRequest() != std::optional<QMUUID>(project_.id)) return;
    state_.setShowProjectSettings(true);
    // The request is used up here; otherwise the next show event would open the sheet again.
    appVM_->setProjectSettingsRequest(std::nullopt);
}

void QMOverviewTab::presentSettings() {
    // This slot runs when the flag is lowered as well as raised, so it acts only on a raised flag
    // with no sheet open.
    if (!state_.showProjectSettings() || settingsSheet_ || !appVM_) return;
    settingsSheet_ = QMProjectSettingsSheet::present(this, *appVM_, project_);
    if (!settingsSheet_) {
        // No sheet was made, so no handler will ever lower the flag; it is lowered here to keep
        // the state true to the screen.
        state_.setShowProjectSettings(false);
        return;
    }
    connect(settingsSheet_, &QDialog::finished, this, [this] { state_.setShowProjectSettings(false); });
    // A sheet deleted without finishing, as rebind() does, emits no finished signal, so the flag
    // is lowered on destruction too.
    connect(settingsSheet_, &QObject::destroyed, this, [this] { state_.setShowProjectSettings(false); });
}

void QMOverviewTab::presentPublish() {
    if (!state_.showPublish() || publishSheet_ || !appVM_) return;
    // The mode is read as the flag's signal arrives, so it has to be set in the state before the
    // flag is raised.
    publishSheet_ = QMPublishSheet::open(appVM_, project_.id, this, state_.publishSheetMode());
    if (!publishSheet_) {
        state_.setShowPublish(false);
        return;
    }
    connect(publishSheet_, &QDialog::finished, this, [this] { state_.setShowPublish(false); });
    connect(publishSheet_, &QObject::destroyed, this, [this] { state_.setShowPublish(false); });
}
