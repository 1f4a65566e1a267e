/*
 * Shows a project's Swift toolchain, its resolved packages and any known updates, and loads the
 * data behind them. loading_ is given a key from versionsRefreshKey() and the coroutine
 * loadVersions(), and server model signals ask it to refresh. The load writes its results into the
 * shared state_ rather than into widgets; the state's change signals then call rebuild(), which
 * draws from state_ and from the application model's update checks. A load can therefore finish in
 * stages, each shown as it arrives.
 */
#include "Views/Overview/QMOverviewVersionsSection.hpp"

#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Overview/QMOverviewRows.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Overview/QMPackageList.hpp"
#include "Views/Overview/QMPackageUpdateCheckRow.hpp"
#include "Views/Overview/QMResolvedCommitControls.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"
#include "Views/Binding/QMViewTask.hpp"

#include "Views/Binding/QMModelBinding.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_map>

namespace style = qm::hostingStyle;
namespace rows = qm::overviewRows;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QFont caption2(const QFont& base) {
    QFont font = base;
    // Qt reports a point size of -1 for a font sized in pixels, and scaling that would be
    // meaningless, so such a font gets 8 points. Otherwise a 10 point base gives 7.8.
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.78 : 8);
    return font;
}

}  // namespace

// Widgets are made once and then filled, shown or hidden by rebuild(), apart from the top rows in
// rows_. loading_ must exist before follow(), which connects to it, and rebuild() comes last
// because it touches every list and label.
QMOverviewVersionsSection::QMOverviewVersionsSection(const QMProject& project, QMAppViewModel& appVM,
                                                     QMServerViewModel& serverVM, QMOverviewState& state,
                                                     QWidget* parent)
    : QGroupBox(QStringLiteral("Versions"), parent), project_(project), appVM_(&appVM), serverVM_(&serverVM),
      state_(state) {
    setObjectName(QStringLiteral("versionsSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    rows_ = new QVBoxLayout;
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(8);
    layout->addLayout(rows_);

    // The packages: one list of the direct ones, then the transitive ones in
    // a group that opens and closes.
    directList_ = new QMPackageList(QStringLiteral("directPackages"), this);
    directList_->setAccessibleName(QStringLiteral("Packages"));
    layout->addWidget(directList_);
    transitiveGroup_ = new QWidget(this);
    transitiveGroup_->setObjectName(QStringLiteral("transitiveGroup"));
    auto* groupLayout = new QVBoxLayout(transitiveGroup_);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    groupLayout->setSpacing(8);
    auto* header = new QHBoxLayout;
    transitiveToggle_ = rows::disclosure(QStringLiteral("Transitive dependencies"), "transitiveToggle", transitiveGroup_);
    header->addWidget(transitiveToggle_);
    header->addStretch(1);
    transitiveCount_ = new QLabel(transitiveGroup_);
    transitiveCount_->setObjectName(QStringLiteral("transitiveCount"));
    transitiveCount_->setFont(style::caption(font()));
    style::setTextColor(transitiveCount_, style::tertiary(this));
    header->addWidget(transitiveCount_);
    groupLayout->addLayout(header);
    transitiveList_ = new QMPackageList(QStringLiteral("transitivePackages"), transitiveGroup_);
    transitiveList_->setAccessibleName(QStringLiteral("Transitive dependencies"));
    transitiveList_->setIndent(18);
    groupLayout->addWidget(transitiveList_);
    layout->addWidget(transitiveGroup_);
    // Shown again by the state's change signal.
    connect(transitiveToggle_, &QToolButton::toggled, this, [this](bool open) { state_.setAllPackagesExpanded(open); });

    // What follows the packages stays put through reloads.
    resolvedPart_ = new QWidget(this);
    resolvedPart_->setObjectName(QStringLiteral("versionsUpdatePart"));
    auto* part = new QVBoxLayout(resolvedPart_);
    part->setContentsMargins(0, 0, 0, 0);
    part->setSpacing(8);
    updateCheckRow_ = new QMPackageUpdateCheckRow(project, appVM, serverVM, state, resolvedPart_);
    part->addWidget(updateCheckRow_);
    failure_ = style::label(QString(), style::caption(font()), style::orange(), "updateCheckFailure", resolvedPart_);
    // A long failure message is held to three lines of its font: a line spacing of 14 pixels
    // allows 42.
    failure_->setMaximumHeight(QFontMetrics(failure_->font()).lineSpacing() * 3);
    part->addWidget(failure_);
    hint_ = style::label(QString::fromUtf8(updateHint), caption2(font()), style::tertiary(this), "updateCheckHint",
                         resolvedPart_);
    part->addWidget(hint_);
    commitControls_ = new QMResolvedCommitControls(project, appVM, serverVM, state, resolvedPart_);
    part->addWidget(commitControls_);
    layout->addWidget(resolvedPart_);

    // Both callables read the members when they run, so after rebind() or setProject() they work
    // with the new project without the task being made again.
    loading_ = new QMViewTask(
        this, [this] { return versionsRefreshKey(); }, [this] { return loadVersions(); });

    // One load can set all three values, each with its own signal, so rebuild() may run several
    // times in a row; topMadeFor_ keeps the upper rows from being remade each time.
    for (auto signal : {&QMOverviewState::versionsChanged, &QMOverviewState::pinnedSwiftVersionChanged,
                        &QMOverviewState::systemSwiftVersionChanged})
        connect(&state_, signal, this, &QMOverviewVersionsSection::rebuild);
    connect(&state_, &QMOverviewState::allPackagesExpandedChanged, this, &QMOverviewVersionsSection::rebuild);
    connect(&appVM, &QMAppViewModel::updateChecksChanged, this, &QMOverviewVersionsSection::rebuild);
    follow();
    rebuild();
}

void QMOverviewVersionsSection::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    // loading_ is named here because it is the receiver in follow(), unlike in the tab, where the
    // widget itself receives the signals.
    if (qm::binding::rebind(serverVM_, serverVM, {loading_})) follow();
    // project_ changes before rebuild() and the task's refresh, since both the update lookup and
    // the refresh key use its id.
    project_ = project;
    updateCheckRow_->rebind(project, serverVM);
    commitControls_->rebind(project, serverVM);
    rebuild();
    loading_->refresh();
}

void QMOverviewVersionsSection::follow() {
    connect(serverVM_, &QMServerViewModel::serverChanged, loading_, &QMViewTask::refresh);
    connect(serverVM_, &QMServerViewModel::packageStateChanged, loading_, &QMViewTask::refresh);
}

// The server model stays as it is, so its connections are left alone; only the project is passed
// on, redrawn and offered for loading.
void QMOverviewVersionsSection::setProject(const QMProject& project) {
    project_ = project;
    updateCheckRow_->setProject(project);
    commitControls_->setProject(project);
    rebuild();
    loading_->refresh();
}

// A pinned version wins over the system one, as in "6.0 (pinned)". Until a load has supplied
// either, the label reads "System default" with no number.
QString QMOverviewVersionsSection::swiftToolchainLabel() const {
    if (const auto& pinned = state_.pinnedSwiftVersion()) return *pinned + QStringLiteral(" (pinned)");
    if (const auto& system = state_.systemSwiftVersion()) return *system + QStringLiteral(" (system default)");
    return QStringLiteral("System default");
}

std::vector<QMResolvedPackage> QMOverviewVersionsSection::directPackages() const {
    auto list = state_.versions().direct();
    auto vapor = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.identity == "vapor"; });
    // Moves vapor to the front and shifts those before it by one, keeping their order: fluent,
    // leaf, vapor, jwt becomes vapor, fluent, leaf, jwt. Swapping the two ends would have
    // disturbed that order.
    if (vapor != list.end()) std::rotate(list.begin(), vapor, vapor + 1);
    return list;
}

// Gives the first entry of the update kind for this identity; entries of other kinds are passed
// over. rebuild() follows the same first-wins rule through its map, so both agree when an identity
// appears twice.
std::optional<QMAvailableUpdate> QMOverviewVersionsSection::update(const QMResolvedPackage& package) const {
    if (!appVM_) return std::nullopt;
    auto it = appVM_->updateChecks().find(project_.id);
    if (it == appVM_->updateChecks().end()) return std::nullopt;
    for (const auto& entry : it->second.updates)
        if (entry.identity == package.identity && entry.kind == QMAvailableUpdate::Kind::update) return entry;
    return std::nullopt;
}

// Joins the values that call for a new load: the project, its own Swift version, the server status
// and the last package update success. The bars keep neighbouring fields apart. Anything else that
// loadVersions() comes to depend on belongs here too.
QString QMOverviewVersionsSection::versionsRefreshKey() const {
    const auto status = serverVM_ ? serverVM_->status() : QMServerStatus::stopped;
    const auto success = serverVM_ ? serverVM_->packageUpdateSuccess().value_or("") : std::string();
    return text(project_.id.uuidString()) + QLatin1Char('|') + text(project_.swiftVersion.value_or("")) +
           QLatin1Char('|') + rows::statusText(status) + QLatin1Char('|') + text(success);
}

// The section or a model can be destroyed at any co_await, so each is held by a QPointer and
// tested again after a wait, before its next use. The project is copied up front, so every step of
// one run works on the same project even if project_ changes meanwhile.
qm::async<void> QMOverviewVersionsSection::loadVersions() {
    QPointer<QMOverviewVersionsSection> self(this);
    QPointer<QMServerViewModel> serverVM = serverVM_;
    QPointer<QMAppViewModel> appVM = appVM_;
    const QMProject project = project_;
    if (!serverVM || !appVM) co_return;

    auto snapshots = serverVM->refreshPackageSnapshots(project.id);
    co_await std::move(snapshots);
    // The server model is needed once more just below, so it is tested here; after the next wait
    // only the section matters.
    if (!self || !serverVM) co_return;
    auto commitState =
        serverVM->refreshResolvedCommitState(project, QMServerViewModel::ResolvedCommitPhrasing::update());
    co_await std::move(commitState);
    if (!self) co_return;

    // The package files and .swift-version are read away from the GUI thread.
    const auto folder = project.path;
    std::function<QMProjectVersions()> readVersions = [folder] { return QMPackageVersions::read(folder); };
    auto versions = co_await qm::offThread<QMProjectVersions>(std::move(readVersions));
    if (!self) co_return;
    // Stored at once, so the packages can appear before the slower steps that follow, toolchain
    // discovery among them.
    state_.setVersions(std::move(versions));
    std::function<std::optional<std::string>()> readPin = [folder] { return QMSwiftVersionFile::read(folder); };
    auto pinned = co_await qm::offThread<std::optional<std::string>>(std::move(readPin));
    if (!self) co_return;
    // The version file in the folder wins over the project's own setting: 5.10 in the file and 6.0
    // in the project shows 5.10. With neither, the pin is cleared and the label falls back to the
    // system version.
    if (!pinned) pinned = project.swiftVersion;
    state_.setPinnedSwiftVersion(pinned ? std::optional<QString>(text(*pinned)) : std::nullopt);

    // The system toolchain is looked up once per overview.
    if (state_.systemSwiftVersion() || !appVM) co_return;
    // A fresh look at the installed toolchains, as the application keeps them.
    auto discovering = appVM->refreshToolchains();
    co_await std::move(discovering);
    if (!self || !appVM) co_return;
    const auto system = appVM->defaultToolchainVersion();
    state_.setSystemSwiftVersion(system ? std::optional<QString>(text(*system)) : std::nullopt);
}

// A row has one part, or three when there is a target version: label 1.2.0 with target 1.3.0 gives
// the value 1.2.0, an arrow, and the update 1.3.0.
QMPackageListRow QMOverviewVersionsSection::packageRow(const QMResolvedPackage& package,
                                                      const std::optional<std::string>& to) {
    QMPackageListRow row;
    row.identity = text(package.identity);
    row.name = text(package.name);
    row.parts.push_back({text(package.label()), QMPackageListRow::Tone::value});
    if (to) {
        row.parts.push_back({QString(), QMPackageListRow::Tone::arrow});
        row.parts.push_back({text(*to), QMPackageListRow::Tone::update});
    }
    return row;
}

// Redraws everything from state_ and the update checks, and starts no load. Without resolved
// packages it stops early, after emptying and hiding both lists so that nothing of an earlier
// project remains.
void QMOverviewVersionsSection::rebuild() {
    const auto& versions = state_.versions();
    // The rows above the lists are made again only when what they show
    // changes (not for another project with the same toolchain).
    const QString toolchain = swiftToolchainLabel();
    // This key covers all that the upper rows show, for example "6.0 (pinned)|+5.9|resolved". The
    // plus marks a tools version as present, so a missing one cannot look the same. A new row up
    // here must add its value to the key, or it would go stale.
    const QString top = toolchain + QLatin1Char('|') +
                        (versions.swiftToolsVersion ? QStringLiteral("+") + text(*versions.swiftToolsVersion) : QString()) +
                        QLatin1Char('|') + (versions.isResolved ? QStringLiteral("resolved") : QString());
    if (top != topMadeFor_) {
        topMadeFor_ = top;
        rows::clear(rows_);
        auto* swift = rows::value(toolchain, "swiftToolchainLabel", this);
        rows_->addWidget(rows::labelled(QStringLiteral("Swift"), swift, "swiftRow", this));
        if (versions.swiftToolsVersion)
            rows_->addWidget(rows::labelled(QStringLiteral("Swift tools"),
                                            rows::value(text(*versions.swiftToolsVersion), "swiftToolsVersion", this),
                                            "swiftToolsRow", this));
        if (!versions.isResolved)
            rows_->addWidget(style::label(QString::fromUtf8(notResolvedText), style::caption(font()),
                                          style::secondary(this), "versionsNotResolved", this));
    }
    resolvedPart_->setVisible(versions.isResolved);
    if (!versions.isResolved) {
        directList_->setRows({});
        directList_->hide();
        transitiveList_->setRows({});
        transitiveGroup_->hide();
        return;
    }

    std::optional<QMUpdateCheck> check;
    // The check is copied, because the map below keeps pointers to its entries and they must stay
    // valid until the rows are made.
    if (appVM_)
        if (auto it = appVM_->updateChecks().find(project_.id); it != appVM_->updateChecks().end()) check = it->second;
    // The first update entry of each identity, looked up once per package.
    std::unordered_map<std::string, const QMAvailableUpdate*> updates;
    if (check)
        for (const auto& entry : check->updates)
            if (entry.kind == QMAvailableUpdate::Kind::update) updates.try_emplace(entry.identity, &entry);
    auto rowOf = [&](const QMResolvedPackage& package) {
        auto found = updates.find(package.identity);
        // An update entry may itself lack a target version; its package then looks like one
        // without an update.
        return packageRow(package, found == updates.end() ? std::nullopt : found->second->to);
    };

    std::vector<QMPackageListRow> direct;
    for (const auto& package : directPackages()) direct.push_back(rowOf(package));
    // Visibility is settled before the rows are moved away, since `direct` can no longer be asked
    // whether it was empty afterwards.
    directList_->setVisible(!direct.empty());
    directList_->setRows(std::move(direct));

    std::size_t transitiveCount = 0;
    std::vector<QMPackageListRow> transitive;
    const bool open = state_.allPackagesExpanded();
    for (const auto& package : versions.packages) {
        if (package.isDirect) continue;
        // Counted even while the group is closed, so the header can show the number, whereas rows
        // are made only when open: 12 packages with 4 direct give a count of 8 and, closed, no
        // rows.
        ++transitiveCount;
        if (open) transitive.push_back(rowOf(package));
    }
    transitiveGroup_->setVisible(transitiveCount > 0);
    transitiveCount_->setText(QString::number(transitiveCount));
    rows::setDisclosed(transitiveToggle_, open);
    transitiveList_->setVisible(open);
    transitiveList_->setRows(std::move(transitive));

    // The failure shows only if the last check carries one, while the hint shows as soon as any
    // check exists, failed or not.
    failure_->setVisible(check && check->failure);
    if (check && check->failure) failure_->setText(text(*check->failure));
    hint_->setVisible(check.has_value());
}
