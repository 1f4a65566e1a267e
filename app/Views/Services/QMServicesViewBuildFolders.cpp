// The Build Folders section of the Services page: each project's build folder
// size, largest first, and cleaning the build folders of all idle projects.

#include "Views/Services/QMServicesView.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Services/QMServicesStyle.hpp"
#include "Views/Common/QMSweepProgressLabel.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

namespace rules = qm::servicesPage;
namespace ui = qm::servicesStyle;
namespace style = qm::hostingStyle;

namespace {

// The build-folder texts come as std::string or QString.
QString text(const std::string& value) { return QString::fromStdString(value); }
[[maybe_unused]] QString text(const QString& value) { return value; }


}  // namespace

// Gathers one entry per project from separate parts of the application model, so the rules
// functions can work on plain data. Without an application model the result is empty, which
// callers treat like having no projects.
std::vector<rules::BuildFolderEntry> QMServicesView::buildFolderEntries() const {
    std::vector<rules::BuildFolderEntry> entries;
    if (!appVM_) return entries;
    auto& vm = *appVM_;
    for (const auto& project : vm.projects()) {
        rules::BuildFolderEntry entry;
        entry.project = project;
        // A project that is missing from the usage map keeps an empty usage. That is different
        // from a measured size of zero, and the row's text is chosen from it.
        if (auto usage = vm.buildFolderUsage().find(project.id); usage != vm.buildFolderUsage().end())
            entry.usage = usage->second;
        if (auto* server = vm.serverViewModel(project)) entry.serverStatus = server->server().status;
        // The label is set only for projects listed as unreachable, so for a reachable project it
        // stays empty.
        if (vm.unreachableProjectIDs().count(project.id)) entry.unreachableLabel = vm.reachability(project).shortLabel();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The targets and the projects left running come from the same snapshot of entries, so the two
// lists in one request cannot disagree about a server that changes state in between.
void QMServicesView::askToCleanAll(QMBuildFolder::Depth depth) {
    const auto entries = buildFolderEntries();
    auto targets = rules::cleanAllTargets(entries, depth);
    if (targets.empty()) return;
    QMBuildFolderCleanRequest request;
    request.id = QMUUID::random();
    request.projects = std::move(targets);
    request.depth = depth;
    // No server is stopped for this clean; the projects that the depth would leave running are
    // passed along separately in leftRunning.
    request.stoppingServers = false;
    request.leftRunning = rules::leftRunning(entries, depth);
    request.announcesSuccess = false;
    // The confirmation owns the request from here; closing it ends it.
    if (confirmBuildFolderClean) confirmBuildFolderClean(this, std::move(request));
}

// Builds the fixed frame of the section: title, total, clean button and footer. The rows come
// later from rebuildBuildFolders, which fills the layout kept in buildRows_, so this has to run
// before the first rebuild.
QWidget* QMServicesView::buildFoldersSection(QWidget* parent) {
    auto section = ui::section(QStringLiteral("Build Folders"), QStringLiteral("buildFoldersSection"), parent);
    buildTotal_ = ui::secondaryLabel(QString(), QStringLiteral("buildFoldersTotal"), section.widget);
    section.header->addWidget(buildTotal_);
    section.header->addStretch(1);
    cleanAll_ = new QToolButton(section.widget);
    cleanAll_->setObjectName(QStringLiteral("cleanAll"));
    cleanAll_->setText(QStringLiteral("Clean All\u2026"));
    // This mode splits the button in two: a click on the main part emits clicked and asks for a
    // clean, while the arrow opens the menu with the more thorough reset.
    cleanAll_->setPopupMode(QToolButton::MenuButtonPopup);
    cleanAll_->setFont(style::callout(cleanAll_->font()));
    auto* menu = new QMenu(cleanAll_);
    menu->setObjectName(QStringLiteral("cleanAllMenu"));
    qm::accessibility::nameMenu(menu, QStringLiteral("Clean All"));
    auto* reset = menu->addAction(QStringLiteral("Reset All\u2026"));
    reset->setObjectName(QStringLiteral("resetAll"));
    cleanAll_->setMenu(menu);
    connect(cleanAll_, &QToolButton::clicked, this, [this] { askToCleanAll(QMBuildFolder::Depth::clean); });
    connect(reset, &QAction::triggered, this, [this] { askToCleanAll(QMBuildFolder::Depth::reset); });
    section.header->addWidget(cleanAll_);
    section.footer->setText(QStringLiteral("Clean removes compiled output; the next build recompiles. Reset also "
                                           "removes downloaded dependencies, which the next build fetches again."));
    section.footer->show();
    buildRows_ = section.content;
    return section.widget;
}

// Throws away all rows and makes them again from the current model state. It uses buildRows_,
// buildTotal_ and cleanAll_ without checking them, so the section must have been built.
void QMServicesView::rebuildBuildFolders() {
    ui::clear(buildRows_);
    if (!appVM_) return;
    auto& vm = *appVM_;
    const auto entries = buildFolderEntries();
    const auto total = rules::totalBuildSize(entries);
    // A total that is not known and a total of zero are treated alike: the label is hidden and
    // emptied. Any positive total is shown.
    buildTotal_->setVisible(total && *total > 0);
    buildTotal_->setText(total && *total > 0 ? text(QMBuildFolderText::size(*total)) : QString());
    // The second argument is true while a sweep is in progress, so the rule can take a clean
    // already under way into account as well as the entries.
    cleanAll_->setEnabled(rules::canCleanAll(entries, vm.buildFolderSweepProgress().has_value()));
    auto* box = buildRows_->parentWidget();
    if (entries.empty()) {
        auto* row = new QWidget(box);
        row->setObjectName(QStringLiteral("noProjects"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        layout->setSpacing(6);
        auto* icon = new QLabel(row);
        icon->setPixmap(qm::symbols::pixmap(QStringLiteral("hammer"), style::secondary(box), 14, row->devicePixelRatioF()));
        layout->addWidget(icon);
        layout->addWidget(ui::secondaryLabel(QStringLiteral("No projects yet."), QStringLiteral("noProjectsText"), row));
        layout->addStretch(1);
        buildRows_->addWidget(row);
        return;
    }
    // The progress label stands above the rows while a sweep runs. It takes its start time from
    // the model and not from its own creation, because each rebuild replaces the label in the
    // middle of the sweep.
    if (vm.buildFolderSweepProgress()) {
        auto* sweep = new QMSweepProgressLabel("Cleaning", vm.buildFolderSweepProgress(), vm.buildFolderSweepStartedAt(),
                                               box);
        sweep->setObjectName(QStringLiteral("buildFolderSweep"));
        sweep->setTextFont(style::callout(sweep->font()));
        buildRows_->addWidget(sweep);
    }
    // The entries were collected in project order; only the display is sorted, so the total and
    // the clean button are worked out independently of it.
    for (const auto& entry : rules::byBuildSize(entries)) buildRows_->addWidget(buildFolderRow(entry, box));
}

// Makes one row with the project's name, an optional second line, the usage text and the project's
// own clean menu. It dereferences appVM_ unchecked, so callers must have tested it first, as
// rebuildBuildFolders does.
QWidget* QMServicesView::buildFolderRow(const rules::BuildFolderEntry& entry, QWidget* parent) {
    auto& vm = *appVM_;
    QString subtitle;
    switch (rules::secondLine(entry)) {
    case rules::SecondLine::unreachable: subtitle = text(entry.unreachableLabel.value_or("")); break;
    // The breakdown dereferences the usage, so this case relies on secondLine choosing it only for
    // an entry that has been measured.
    case rules::SecondLine::breakdown: subtitle = text(QMBuildFolderText::breakdown(*entry.usage)); break;
    case rules::SecondLine::none: break;
    }
    auto* value = new QWidget(parent);
    auto* layout = new QHBoxLayout(value);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // Looks the project up by its id among those being cleaned now, so the usage text can differ
    // for that one row while the others keep theirs.
    const bool cleaning = vm.cleaningBuildFolderIDs().count(entry.project.id) > 0;
    auto* usage = ui::secondaryLabel(
        text(QMBuildFolderText::usageLabel(entry.usage, cleaning, entry.serverStatus)), QStringLiteral("buildFolderUsage"),
        value);
    layout->addWidget(usage);
    layout->addWidget(new QMBuildFolderCleanMenu(vm, entry.project, value));
    return ui::labelledRow(text(entry.project.name), value, parent, subtitle,
                           QStringLiteral("buildFolderRow_") + text(entry.project.id.uuidString()));
}

// Connects to the servers of the projects as they are at this moment. It has to be called again
// when the list of projects changes, or a new project's server would go unnoticed.
void QMServicesView::watchServers() {
    // Old connections go first; otherwise a server that stays in the list would be connected twice
    // and each change would be handled twice.
    for (auto& connection : serverConnections_) disconnect(connection);
    serverConnections_.clear();
    if (!appVM_) return;
    for (const auto& project : appVM_->projects()) {
        auto* server = appVM_->serverViewModel(project);
        if (!server) continue;
        // A server's status appears in the usage text and in the measuring key, so a change asks
        // for new rows and also checks whether the sizes have to be measured again.
        serverConnections_.push_back(connect(server, &QMServerViewModel::serverChanged, this, [this] {
            buildFoldersUpdate_->request();
            restartMeasuring();
        }));
    }
    restartMeasuring();
}

// Starts a measurement of all build folders, but only once measuringStarted_ is set; until then
// calls from watchServers and from server signals do nothing.
void QMServicesView::restartMeasuring() {
    if (!measuringStarted_ || !appVM_) return;
    const auto key = rules::serverStatusKey(buildFolderEntries());
    // A server can signal a change that leaves the key as it was. In that case the measurement
    // already held is kept, so frequent signals do not start it over each time.
    if (key == measuredKey_ && measuring_.isValid()) return;
    measuredKey_ = key;
    // Replacing the handle cancels the measurement under way.
    measuring_ = QMTask::spawn(appVM_->refreshBuildFolderUsage(appVM_->projects()));
}
