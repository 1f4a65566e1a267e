/*
 * Shows the services page: a fixed header with a running count over a scrolling column of sections
 * for engines, SQLite, databases, network, mail and build folders. The constructor builds the
 * frame once, then connects model signals to Coalesced updates, so a burst of changes leads to one
 * refresh of the part concerned. Engine rows are thrown away and made again, the database list is
 * given new records, and the network and mail sections only change texts and colours. Buttons call
 * the models and do not touch the rows, which follow through the signals. While hidden, the page
 * puts off database updates until showEvent.
 */
#include "Views/Services/QMServicesView.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Models/QMSidebarSelection.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Services/QMDatabaseRowList.hpp"
#include "Views/Databases/QMEngineStopPrompt.hpp"
#include "Views/Widgets/QMElidedLabel.hpp"
#include "Views/Databases/QMNewDatabaseSheet.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Services/QMServicesStyle.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>
#include <QElapsedTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_set>

namespace rules = qm::servicesPage;
namespace ui = qm::servicesStyle;
namespace style = qm::hostingStyle;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }
// A string_view need not end in a zero byte, so its length is passed along instead of letting Qt
// search for the end.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// Starts an operation of a model and lets it run on its own.
void run(qm::async<void> operation) { QMTask::spawn(std::move(operation)).detach(); }

// A symbol as a label.
QLabel* symbol(const QString& name, const QColor& tint, int size, QWidget* parent) {
    // The picture is drawn once, for the parent's pixel ratio at this moment, and the parent must
    // not be null.
    auto* label = new QLabel(parent);
    label->setPixmap(qm::symbols::pixmap(name, tint, size, parent->devicePixelRatioF()));
    return label;
}

// A symbol beside a secondary text: the empty state of a section.
QWidget* emptyLabel(const QString& symbolName, const QString& message, const QString& objectName, QWidget* parent) {
    // The row carries the name given and its label that name plus "Text", so the whole state can
    // be shown or hidden as one widget.
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(6);
    layout->addWidget(symbol(symbolName, style::secondary(parent), 14, row));
    layout->addWidget(ui::secondaryLabel(message, objectName + QStringLiteral("Text"), row));
    layout->addStretch(1);
    return row;
}

}  // namespace

// The order matters: build makes the widgets that the refresh methods write to, the Coalesced
// objects must exist before the connections copy their pointers, and the closing refresh fills the
// page before it is first shown.
QMServicesView::QMServicesView(QMAppViewModel& appVM, QMServiceViewModel& serviceVM, QMDatabaseViewModel& dbVM,
                               QMMailViewModel& mailVM, QWidget* parent)
    : QWidget(parent), appVM_(&appVM), serviceVM_(&serviceVM), dbVM_(&dbVM), mailVM_(&mailVM) {
    setObjectName(QStringLiteral("servicesPage"));
    // Kept as a replaceable function, so the way a clean is confirmed can be swapped without
    // touching the code that asks for it. The model is checked when the call is made, not when the
    // function is set.
    confirmBuildFolderClean = [this](QWidget* parent, QMBuildFolderCleanRequest request) {
        if (appVM_) QMBuildFolderClean::confirm(parent, *appVM_, std::move(request));
    };
    build();

    // Each update is a child of the view, so a run still pending when the view is destroyed goes
    // with it and does not reach a dead page.
    headerUpdate_ = new ui::Coalesced([this] { refreshHeader(); }, this);
    enginesUpdate_ = new ui::Coalesced([this] { rebuildEngines(); }, this);
    databasesUpdate_ = new ui::Coalesced([this] { rebuildDatabases(); }, this);
    networkUpdate_ = new ui::Coalesced([this] { refreshNetwork(); }, this);
    mailUpdate_ = new ui::Coalesced([this] { refreshMail(); }, this);
    buildFoldersUpdate_ = new ui::Coalesced([this] { rebuildBuildFolders(); }, this);

    // Copies the pointer held at the time of the call, which is why the updates are created above.
    // The returned slot only marks work as due, and a signal may be tied to several of them:
    // databasesChanged asks for both the header and the database list.
    auto request = [this](ui::Coalesced* update) { return [update] { update->request(); }; };
    for (auto signal : {&QMAppViewModel::databasesChanged, &QMAppViewModel::dnsRunningChanged,
                        &QMAppViewModel::proxyRunningChanged})
        connect(&appVM, signal, this, request(headerUpdate_));
    connect(&appVM, &QMAppViewModel::databasesChanged, this, request(databasesUpdate_));
    for (auto signal : {&QMAppViewModel::testRoutingEnabledChanged, &QMAppViewModel::testRoutingNeedsUpdateChanged,
                        &QMAppViewModel::dnsRunningChanged, &QMAppViewModel::httpPortStatusChanged,
                        &QMAppViewModel::httpsPortStatusChanged})
        connect(&appVM, signal, this, request(networkUpdate_));
    for (auto signal : {&QMServiceViewModel::availableServicesChanged, &QMServiceViewModel::installedServicesChanged,
                        &QMServiceViewModel::downloadProgressChanged, &QMServiceViewModel::errorsChanged})
        connect(&serviceVM, signal, this, request(enginesUpdate_));
    for (auto signal :
         {&QMMailViewModel::isRunningChanged, &QMMailViewModel::boundPortChanged, &QMMailViewModel::startErrorChanged})
        connect(&mailVM, signal, this, request(mailUpdate_));
    for (auto signal : {&QMAppViewModel::projectsChanged, &QMAppViewModel::buildFolderUsageChanged,
                        &QMAppViewModel::cleaningBuildFolderIDsChanged, &QMAppViewModel::buildFolderSweepProgressChanged,
                        &QMAppViewModel::buildFolderSweepStartedAtChanged, &QMAppViewModel::unreachableProjectIDsChanged})
        connect(&appVM, signal, this, request(buildFoldersUpdate_));
    // Runs at once rather than coalesced, and in addition to the build folder update tied to the
    // same signal.
    connect(&appVM, &QMAppViewModel::projectsChanged, this, [this] { watchServers(); });
    // An uninstall may have taken the engines with the data folder.
    connect(&appVM, &QMAppViewModel::uninstalledChanged, this, [this] {
        if (serviceVM_) serviceVM_->loadManifest();
    });
    watchServers();
    // Calls the refreshes directly instead of requesting them, so the page has its contents when
    // the constructor returns. The database list is filled too, although the page is still hidden,
    // because builtOnce_ is not set yet.
    refresh();
}

// Cut by hand, before the members are destroyed: QObject would drop the connections only later, in
// its own destructor, when the view's members are already gone.
QMServicesView::~QMServicesView() {
    for (auto& connection : serverConnections_) disconnect(connection);
}

void QMServicesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt marks a widget visible before it sends the show event, so the visibility test in
    // rebuildDatabases lets this call through. Doing it here rather than by request means the list
    // is current before the page is painted.
    if (databasesStale_) rebuildDatabases();
    // The catalogue is read again each time the page is shown.
    if (serviceVM_) serviceVM_->loadManifest();
    // The build folders are measured again each time the page appears.
    measuringStarted_ = true;
    measuredKey_.clear();
    restartMeasuring();
}

void QMServicesView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    measuringStarted_ = false;
    // Ends the measuring when the page goes out of sight; showEvent starts it again.
    measuring_.cancel();
}

// Brings all six parts in line immediately, without going through the Coalesced objects. A run
// already pending is not cancelled and merely repeats the work.
void QMServicesView::refresh() {
    refreshHeader();
    rebuildEngines();
    rebuildDatabases();
    refreshNetwork();
    refreshMail();
    rebuildBuildFolders();
}

// ---- Frame

void QMServicesView::build() {
    // Makes the parts that last as long as the page. Only the contents of the engine area are
    // replaced wholesale later on; the other sections keep the widgets that their members point
    // to.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("servicesHeader"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 10, 14, 10);
    headerRow->setSpacing(12);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    const QFont headline = style::headline(font());
    titleRow->addWidget(symbol(QStringLiteral("square.stack.3d.up"), palette().color(QPalette::WindowText),
                               QFontMetrics(headline).height(), header));
    auto* title = new QLabel(QStringLiteral("Services"), header);
    title->setObjectName(QStringLiteral("servicesTitle"));
    title->setFont(headline);
    titleRow->addWidget(title);
    headerRow->addLayout(titleRow);
    headerRow->addStretch(1);
    runningCount_ = ui::secondaryLabel(QString(), QStringLiteral("runningCount"), header, true);
    runningCount_->setWordWrap(false);
    // The Minimum policy keeps the layout from squeezing the count below the width of its text;
    // the stretch before it takes up the spare room.
    runningCount_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    headerRow->addWidget(runningCount_);
    column->addWidget(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);

    auto* scroll = new QScrollArea(this);
    // Stored before the sections are made, because databasesSection hands it to the list of
    // database rows.
    scroll_ = scroll;
    scroll->setObjectName(QStringLiteral("servicesForm"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(scroll);
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(20, 16, 20, 20);
    sections->setSpacing(18);
    // The engine sections get a container and layout of their own, so rebuildEngines can clear all
    // of it without removing the sections below.
    auto* engines = new QWidget(form);
    engines->setObjectName(QStringLiteral("engineSections"));
    engines_ = new QVBoxLayout(engines);
    engines_->setContentsMargins(0, 0, 0, 0);
    engines_->setSpacing(18);
    sections->addWidget(engines);
    sections->addWidget(sqliteSection(form));
    sections->addWidget(databasesSection(form));
    sections->addWidget(networkSection(form));
    sections->addWidget(mailSection(form));
    sections->addWidget(buildFoldersSection(form));
    sections->addStretch(1);
    // Set after the form has its layout, as QScrollArea needs: a layout added later would leave
    // the form without a proper size. The scroll area owns the form from here on.
    scroll->setWidget(form);
    column->addWidget(scroll, 1);
}

// Counts from the model at each call and stores nothing, so there is no number to keep in step.
// Without the model the count is 0.
std::int64_t QMServicesView::runningCount() const {
    if (!appVM_) return 0;
    return rules::runningCount(appVM_->databases(), appVM_->dnsRunning(), appVM_->proxyRunning());
}

void QMServicesView::refreshHeader() { runningCount_->setText(text(rules::runningCountText(runningCount()))); }

// ---- Engines

void QMServicesView::rebuildEngines() {
    // Cleared before the model is checked, so a model that is gone leaves an empty area instead of
    // rows whose buttons lead nowhere.
    ui::clear(engines_);
    if (!serviceVM_) return;
    const auto& catalogue = serviceVM_->availableServices();
    // The sections follow the order of serviceTypes, not that of the catalogue, and a type with no
    // entry gets no section, so no empty box appears. The whole area is made anew even when only a
    // download has advanced, so no pointer to an engine row may be kept across updates.
    for (auto type : rules::serviceTypes) {
        auto entries = rules::services(catalogue, type);
        if (entries.empty()) continue;
        const auto name = text(qm::displayName(type));
        auto section = ui::section(name, QStringLiteral("engineSection_") + text(qm::json::toText(type)),
                                   engines_->parentWidget());
        section.header->addStretch(1);
        for (const auto& entry : entries) section.content->addWidget(serviceRow(entry, section.widget));
        engines_->addWidget(section.widget);
    }
}

// Lays out icon, labels and action from left to right, the labels taking the spare width. The
// caller must have checked serviceVM_, as it is dereferenced here without a test. Names end in the
// entry's id, which keeps rows of the same type apart.
QWidget* QMServicesView::serviceRow(const QMServiceDefinition& entry, QWidget* parent) {
    auto& vm = *serviceVM_;
    const auto id = text(entry.id);
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("engineRow_") + id);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    auto* icon = symbol(QStringLiteral("cylinder"), style::emberText(row), 22, row);
    icon->setFixedWidth(32);
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);

    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    auto* versionLine = new QHBoxLayout;
    versionLine->setSpacing(6);
    auto* version = new QLabel(QStringLiteral("v") + text(entry.version), row);
    version->setObjectName(QStringLiteral("engineVersion_") + id);
    version->setTextFormat(Qt::PlainText);
    auto medium = version->font();
    medium.setWeight(QFont::Medium);
    version->setFont(medium);
    versionLine->addWidget(version);
    if (rules::isRecommended(entry, vm.availableServices())) {
        auto* badge = new QLabel(QStringLiteral("Recommended"), row);
        badge->setObjectName(QStringLiteral("recommended_") + id);
        QFont small = style::caption(badge->font());
        // Slightly smaller than a caption: 10 points become 9.2.
        small.setPointSizeF(small.pointSizeF() * 0.92);
        badge->setFont(small);
        const auto fill = QMBrand::ember();
        const auto ink = style::emberText(row);
        // The fill is the brand colour at 15 percent opacity, so the background shows through,
        // while the text uses the ember shade chosen for this row. Both are written out as numbers
        // because a style sheet takes text, not a QColor.
        badge->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1,%2,%3,15%); color: rgb(%4,%5,%6); "
                                            "border-radius: 6px; padding: 1px 6px; }")
                                 .arg(fill.red())
                                 .arg(fill.green())
                                 .arg(fill.blue())
                                 .arg(ink.red())
                                 .arg(ink.green())
                                 .arg(ink.blue()));
        badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        versionLine->addWidget(badge, 0, Qt::AlignVCenter);
    }
    versionLine->addStretch(1);
    labels->addLayout(versionLine);
    QString detail = text(rules::engineDetail(entry));
    // The suffix appears only when there is a version to replace: if that is 1.2, the detail text
    // ends in "replaces v1.2".
    if (auto replaced = rules::replacedVersion(entry, vm.status(entry), vm.installedServices(), vm.availableServices()))
        detail += QStringLiteral(" \u2014 replaces v") + text(*replaced);
    auto* detailLabel = ui::secondaryLabel(detail, QStringLiteral("engineDetail_") + id, row, true);
    labels->addWidget(detailLabel);
    layout->addLayout(labels, 1);
    layout->addWidget(serviceAction(entry, row), 0, Qt::AlignVCenter);
    return row;
}

// Chooses the controls by the status at the time of the call. Nothing in the area updates itself:
// a change of status or progress shows because rebuildEngines makes the row again. Like
// serviceRow, it needs serviceVM_ to be set.
QWidget* QMServicesView::serviceAction(const QMServiceDefinition& entry, QWidget* parent) {
    auto& vm = *serviceVM_;
    const auto id = text(entry.id);
    auto* area = new QWidget(parent);
    area->setObjectName(QStringLiteral("engineAction_") + id);
    switch (vm.status(entry)) {
    case QMServiceStatus::installed:
    case QMServiceStatus::running: {
        auto* layout = new QHBoxLayout(area);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* installed = style::label(QStringLiteral("Installed"), style::caption(area->font()), style::green(),
                                       nullptr, area);
        installed->setObjectName(QStringLiteral("installed_") + id);
        installed->setWordWrap(false);
        layout->addWidget(installed);
        // Looked up by type, not by this entry's id, so the button acts on the engine recorded for
        // the type. If there is none, the row shows the "Installed" label alone.
        if (auto engine = vm.installed(entry.type)) {
            auto* uninstall = ui::smallButton(QStringLiteral("Uninstall"), QStringLiteral("uninstall_") + id, area);
            style::setTextColor(uninstall, style::red());
            auto palette = uninstall->palette();
            // Qt styles draw a button's label in the ButtonText role, so that role is set to red
            // as well.
            palette.setColor(QPalette::ButtonText, style::red());
            uninstall->setPalette(palette);
            // Asked first: the engine runs every database of its type.
            connect(uninstall, &QPushButton::clicked, this, [this, engine = *engine] {
                if (!serviceVM_ || !appVM_) return;
                auto* alert = QMEngineStopPrompt::makeUninstallAlert(engine.type, *appVM_, this);
                auto* confirm = alert->findChild<QAbstractButton*>(QStringLiteral("confirmUninstall"));
                connect(alert, &QMessageBox::buttonClicked, this, [this, engine, confirm](QAbstractButton* clicked) {
                    // Only the button found by name starts the uninstall; a click on another one
                    // does nothing. The model is tested again because open returns at once and the
                    // answer may come much later.
                    if (clicked == confirm && serviceVM_) run(serviceVM_->uninstall(engine));
                });
                alert->open();
            });
            layout->addWidget(uninstall);
        }
        break;
    }
    case QMServiceStatus::downloading: {
        auto* layout = new QHBoxLayout(area);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* bar = new QProgressBar(area);
        bar->setObjectName(QStringLiteral("downloadProgress_") + id);
        bar->setFixedWidth(100);
        bar->setTextVisible(false);
        auto progress = vm.downloadProgress().find(entry.id);
        // A download with no progress reported yet shows as busy, not as stuck at zero.
        if (progress == vm.downloadProgress().end()) {
            bar->setRange(0, 0);
        } else {
            bar->setRange(0, 1000);
            // Fractions become thousandths, so the bar moves in finer steps than whole percents:
            // 0.425 gives 425. Clamping comes first, so 1.2 gives 1000 and a negative value 0,
            // both within the range.
            bar->setValue(static_cast<int>(std::clamp(progress->second, 0.0, 1.0) * 1000));
        }
        layout->addWidget(bar);
        auto* installing = ui::secondaryLabel(QStringLiteral("Installing\u2026"), QStringLiteral("installing_") + id,
                                              area, true);
        layout->addWidget(installing);
        break;
    }
    case QMServiceStatus::notInstalled:
    case QMServiceStatus::installing:
    case QMServiceStatus::error: {
        auto* layout = new QVBoxLayout(area);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
        // The label names the catalogue's version.
        auto* install = ui::smallButton(qm::outside::menuText(rules::installActionLabel(entry, vm.installed(entry.type))),
                                        QStringLiteral("install_") + id, area, true);
        // Holds its own copy of the entry, because the reference belongs to a list that
        // rebuildEngines drops when it returns.
        connect(install, &QPushButton::clicked, this, [this, entry] {
            if (serviceVM_) run(serviceVM_->install(entry));
        });
        layout->addWidget(install, 0, Qt::AlignRight);
        // The error is looked up by id and not by status, so a message shows for as long as the
        // model lists one, with the button above it left in place for another try.
        auto error = vm.errors().find(entry.id);
        if (error != vm.errors().end()) {
            // At most two lines, cut at the end; the whole text is the tooltip.
            auto* failure = new QMElidedLabel(2, area);
            failure->setObjectName(QStringLiteral("installError_") + id);
            QFont small = style::caption(failure->font());
            small.setPointSizeF(small.pointSizeF() * 0.92);
            failure->setFont(small);
            style::setTextColor(failure, style::red());
            failure->setAlignment(Qt::AlignRight | Qt::AlignTop);
            // The width is held between 220 and 300 pixels, so a long message neither collapses
            // into a narrow strip nor takes the room of the labels beside it.
            failure->setMinimumWidth(220);
            failure->setMaximumWidth(300);
            failure->setFullText(text(error->second));
            layout->addWidget(failure, 0, Qt::AlignRight);
        }
        break;
    }
    }
    return area;
}

// ---- SQLite

QWidget* QMServicesView::sqliteSection(QWidget* parent) {
    // Fixed content with no model behind it, so no refresh method exists for this section and no
    // member points into it.
    auto section = ui::section(QStringLiteral("SQLite"), QStringLiteral("sqliteSection"), parent);
    section.header->addStretch(1);
    auto* row = new QWidget(section.widget);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(10);
    layout->addWidget(symbol(QStringLiteral("cylinder"), style::secondary(row), 18, row));
    auto* labels = new QVBoxLayout;
    labels->setSpacing(1);
    labels->addWidget(new QLabel(QStringLiteral("SQLite"), row));
    labels->addWidget(ui::secondaryLabel(QStringLiteral("Built-in \u2014 no download required"),
                                         QStringLiteral("sqliteDetail"), row, true));
    layout->addLayout(labels);
    layout->addStretch(1);
    auto* builtIn = style::label(QStringLiteral("Built-in"), style::callout(row->font()), style::green(),
                                 "sqliteBuiltIn", row);
    builtIn->setWordWrap(false);
    layout->addWidget(builtIn);
    section.content->addWidget(row);
    return section.widget;
}

// ---- Databases

QWidget* QMServicesView::databasesSection(QWidget* parent) {
    // Makes the header buttons and the two alternatives in the box, an empty-state label and the
    // row list. It decides nothing about their state: rebuildDatabases sets which of them shows
    // and which buttons are enabled. appVM_ must be set here, as the list takes it by reference.
    auto section = ui::section(QStringLiteral("Databases"), QStringLiteral("databasesSection"), parent);
    section.header->addStretch(1);
    auto* create = ui::smallButton(QStringLiteral("New Database\u2026"), QStringLiteral("newDatabase"), section.widget);
    connect(create, &QPushButton::clicked, this, [this] {
        if (!appVM_) return;
        // A database attached to no project.
        auto* sheet = QMNewDatabaseSheet::present(this, *appVM_, std::nullopt, true);
        showingNewDatabase_ = true;
        // finished is sent whether the sheet is accepted or rejected, so the flag is reset on both
        // ways out.
        connect(sheet, &QDialog::finished, this, [this] { showingNewDatabase_ = false; });
    });
    if (appVM_) QMStateAction::enableOnceSettled(*appVM_, create);
    section.header->addWidget(create);
    startAll_ = ui::smallButton(QStringLiteral("Start All"), QStringLiteral("startAll"), section.widget);
    connect(startAll_, &QPushButton::clicked, this, [this] {
        // Both models are needed: one does the work, the other is passed to it and to the spawning
        // helper, together with the message for a failure.
        if (dbVM_ && appVM_)
            QMStateAction::spawn(*appVM_, "Couldn\u2019t start the databases.", dbVM_->startAllEngines(appVM_.data()));
    });
    section.header->addWidget(startAll_);
    stopAll_ = ui::smallButton(QStringLiteral("Stop All"), QStringLiteral("stopAll"), section.widget);
    connect(stopAll_, &QPushButton::clicked, this, [this] {
        if (dbVM_ && appVM_)
            QMStateAction::spawn(*appVM_, "Couldn\u2019t stop the databases.", dbVM_->stopAllEngines(appVM_.data()));
    });
    section.header->addWidget(stopAll_);
    // Only the records in view have a row: a thousand databases show as fast as ten.
    auto* box = section.content->parentWidget();
    noDatabases_ = emptyLabel(QStringLiteral("cylinder"), QStringLiteral("No databases yet."),
                              QStringLiteral("noDatabases"), box);
    section.content->addWidget(noDatabases_);
    databaseList_ = new QMDatabaseRowList(*appVM_, scroll_, box);
    // Hidden until rebuildDatabases has records for it, so an empty list never stands beside the
    // empty-state label.
    databaseList_->hide();
    section.content->addWidget(databaseList_);
    return section.widget;
}

void QMServicesView::rebuildDatabases() {
    if (!appVM_) return;
    // A hidden page does no work: it catches up when it is shown.
    if (!isVisible() && builtOnce_) {
        databasesStale_ = true;
        return;
    }
    builtOnce_ = true;
    databasesStale_ = false;
    const auto& databases = appVM_->databases();
    // Worked out from the full list, before repeated records are dropped.
    startAll_->setEnabled(rules::canStartAll(databases));
    stopAll_->setEnabled(rules::canStopAll(databases));
    // Rows are kept by record: a record that changed changes its own row
    // only, and a record gone takes its row with it. A record listed twice
    // shows once.
    auto sorted = rules::sortedDatabases(databases);
    std::unordered_set<std::string> listed;
    // insert reports false for an id seen before, so the later copy is erased: A, B, A becomes A,
    // B. The set is captured by reference because the algorithm may copy the predicate, and the
    // copies must share what they have seen.
    std::erase_if(sorted, [&](const QMDatabase& database) { return !listed.insert(database.id.uuidString()).second; });
    // Visibility is decided before setRecords, since the vector must not be relied on once it has
    // been moved from. Exactly one of the two widgets is asked to show.
    noDatabases_->setVisible(sorted.empty());
    databaseList_->setVisible(!sorted.empty());
    databaseList_->setRecords(std::move(sorted));
}

// Passes on the list's own count. It needs databaseList_, which exists once build has run.
std::size_t QMServicesView::databaseRowsToMake() const { return databaseList_->rowsToMake(); }

// ---- Network summary

QWidget* QMServicesView::networkSection(QWidget* parent) {
    // A one-line summary with a button that leads to the routing page. Dot and text are kept as
    // members and start as orange and empty; refreshNetwork gives them their real values before
    // the constructor ends.
    auto section = ui::section(QStringLiteral("Network"), QStringLiteral("networkSection"), parent);
    section.header->addStretch(1);
    auto* value = new QWidget(section.widget);
    auto* layout = new QHBoxLayout(value);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    networkDot_ = new ui::Dot(style::orange(), 8, value);
    networkDot_->setObjectName(QStringLiteral("networkSummaryDot"));
    layout->addWidget(networkDot_, 0, Qt::AlignVCenter);
    networkText_ = ui::secondaryLabel(QString(), QStringLiteral("networkSummary"), value);
    layout->addWidget(networkText_);
    // labelledRow makes the value widget a child of its row, so the parent given when it was
    // created is only temporary.
    section.content->addWidget(ui::labelledRow(QStringLiteral(".test Routing"), value, section.widget));
    auto* open = ui::smallButton(QStringLiteral("Open Routing\u2026"), QStringLiteral("openRouting"), section.widget);
    connect(open, &QPushButton::clicked, this, [this] {
        // Only changes the selection in the model; the view does not switch pages itself.
        if (appVM_) appVM_->setSidebarSelection(QMSidebarSelection::routing());
    });
    section.content->addWidget(open);
    return section.widget;
}

void QMServicesView::refreshNetwork() {
    if (!appVM_) return;
    // The values are matched to the fields by position, so their order has to follow the
    // declaration of NetworkState. Swapping two of them could still compile and show the wrong
    // state.
    rules::NetworkState state{appVM_->testRoutingEnabled(), appVM_->testRoutingNeedsUpdate(), appVM_->dnsRunning(),
                              appVM_->hasProxyPortConflict()};
    // Dot and text come from the same snapshot, so they can't contradict each other. Orange stands
    // for a blocked network, green for all else.
    networkDot_->setColor(rules::networkBlocked(state) ? style::orange() : style::green());
    networkText_->setText(text(rules::networkSummaryText(state)));
}

// ---- Mail

QWidget* QMServicesView::mailSection(QWidget* parent) {
    // Built once with a grey dot, an empty status and an empty warning, all kept as members so
    // that refreshMail only has to fill them in.
    auto section = ui::section(QStringLiteral("Mail"), QStringLiteral("mailSection"), parent);
    section.header->addStretch(1);
    auto* value = new QWidget(section.widget);
    auto* layout = new QHBoxLayout(value);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    mailDot_ = new ui::Dot(style::secondary(value), 8, value);
    mailDot_->setObjectName(QStringLiteral("mailStatusDot"));
    layout->addWidget(mailDot_, 0, Qt::AlignVCenter);
    mailText_ = ui::secondaryLabel(QString(), QStringLiteral("mailStatus"), value);
    layout->addWidget(mailText_);
    section.content->addWidget(ui::labelledRow(QStringLiteral("SMTP Catcher"), value, section.widget));
    mailError_ = ui::warning(QString(), false, false, QStringLiteral("mailStartError"), section.widget);
    // ui::warning returns the whole row, so its label is found by the name it derives:
    // "mailStartError" plus "Text". If either name changes alone, the search gives null and the
    // next line has nothing to colour.
    mailErrorText_ = mailError_->findChild<QLabel*>(QStringLiteral("mailStartErrorText"));
    style::setTextColor(mailErrorText_, style::orange());
    section.content->addWidget(mailError_);
    auto* open = ui::smallButton(QStringLiteral("Open Mail"), QStringLiteral("openMail"), section.widget);
    connect(open, &QPushButton::clicked, this, [this] {
        if (appVM_) appVM_->setSidebarSelection(QMSidebarSelection::mail());
    });
    section.content->addWidget(open);
    return section.widget;
}

// Rewrites the status and the warning together, so a start that works after a failed one also
// removes the old message, provided the model has cleared its error.
void QMServicesView::refreshMail() {
    if (!mailVM_) return;
    // Stopped is shown in the neutral secondary colour, not as a warning; a failure to start is
    // told by the separate row below.
    mailDot_->setColor(mailVM_->isRunning() ? style::green() : style::secondary(this));
    mailText_->setText(text(rules::mailStatusText(mailVM_->isRunning(), mailVM_->boundPort())));
    const auto& error = mailVM_->startError();
    // Without an error the text is emptied and the row hidden. A hidden widget takes no room in
    // its layout, so the button below moves up.
    mailErrorText_->setText(error ? text(*error) : QString());
    mailError_->setVisible(error.has_value());
}
