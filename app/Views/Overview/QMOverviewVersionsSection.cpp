#include "Views/Overview/QMOverviewVersionsSection.hpp"

#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Overview/QMOverviewRows.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Overview/QMPackageUpdateCheckRow.hpp"
#include "Views/Overview/QMResolvedCommitControls.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Shared/QMSymbolIcon.hpp"
#include "Views/Shared/QMViewTask.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace style = qm::hostingStyle;
namespace rows = qm::overviewRows;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QFont caption2(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.78 : 8);
    return font;
}

}  // namespace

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

    // What follows the packages stays put through reloads.
    resolvedPart_ = new QWidget(this);
    resolvedPart_->setObjectName(QStringLiteral("versionsUpdatePart"));
    auto* part = new QVBoxLayout(resolvedPart_);
    part->setContentsMargins(0, 0, 0, 0);
    part->setSpacing(8);
    updateCheckRow_ = new QMPackageUpdateCheckRow(project, appVM, serverVM, state, resolvedPart_);
    part->addWidget(updateCheckRow_);
    failure_ = style::label(QString(), style::caption(font()), style::orange(), "updateCheckFailure", resolvedPart_);
    failure_->setMaximumHeight(QFontMetrics(failure_->font()).lineSpacing() * 3);
    part->addWidget(failure_);
    hint_ = style::label(QString::fromUtf8(updateHint), caption2(font()), style::tertiary(this), "updateCheckHint",
                         resolvedPart_);
    part->addWidget(hint_);
    commitControls_ = new QMResolvedCommitControls(project, appVM, serverVM, state, resolvedPart_);
    part->addWidget(commitControls_);
    layout->addWidget(resolvedPart_);

    loading_ = new QMViewTask(
        this, [this] { return versionsRefreshKey(); }, [this] { return loadVersions(); });

    for (auto signal : {&QMOverviewState::versionsChanged, &QMOverviewState::pinnedSwiftVersionChanged,
                        &QMOverviewState::systemSwiftVersionChanged})
        connect(&state_, signal, this, &QMOverviewVersionsSection::rebuild);
    connect(&state_, &QMOverviewState::allPackagesExpandedChanged, this, &QMOverviewVersionsSection::rebuild);
    connect(&appVM, &QMAppViewModel::updateChecksChanged, this, &QMOverviewVersionsSection::rebuild);
    connect(&serverVM, &QMServerViewModel::serverChanged, loading_, &QMViewTask::refresh);
    connect(&serverVM, &QMServerViewModel::packageStateChanged, loading_, &QMViewTask::refresh);
    rebuild();
}

void QMOverviewVersionsSection::setProject(const QMProject& project) {
    project_ = project;
    updateCheckRow_->setProject(project);
    commitControls_->setProject(project);
    rebuild();
    loading_->refresh();
}

QString QMOverviewVersionsSection::swiftToolchainLabel() const {
    if (const auto& pinned = state_.pinnedSwiftVersion()) return *pinned + QStringLiteral(" (pinned)");
    if (const auto& system = state_.systemSwiftVersion()) return *system + QStringLiteral(" (system default)");
    return QStringLiteral("System default");
}

std::vector<QMResolvedPackage> QMOverviewVersionsSection::directPackages() const {
    auto list = state_.versions().direct();
    auto vapor = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.identity == "vapor"; });
    if (vapor != list.end()) std::rotate(list.begin(), vapor, vapor + 1);
    return list;
}

std::optional<QMAvailableUpdate> QMOverviewVersionsSection::update(const QMResolvedPackage& package) const {
    if (!appVM_) return std::nullopt;
    auto it = appVM_->updateChecks().find(project_.id);
    if (it == appVM_->updateChecks().end()) return std::nullopt;
    for (const auto& entry : it->second.updates)
        if (entry.identity == package.identity && entry.kind == QMAvailableUpdate::Kind::update) return entry;
    return std::nullopt;
}

QString QMOverviewVersionsSection::versionsRefreshKey() const {
    const auto status = serverVM_ ? serverVM_->status() : QMServerStatus::stopped;
    const auto success = serverVM_ ? serverVM_->packageUpdateSuccess().value_or("") : std::string();
    return text(project_.id.uuidString()) + QLatin1Char('|') + text(project_.swiftVersion.value_or("")) +
           QLatin1Char('|') + rows::statusText(status) + QLatin1Char('|') + text(success);
}

qm::async<void> QMOverviewVersionsSection::loadVersions() {
    QPointer<QMOverviewVersionsSection> self(this);
    QPointer<QMServerViewModel> serverVM = serverVM_;
    QPointer<QMAppViewModel> appVM = appVM_;
    const QMProject project = project_;
    if (!serverVM || !appVM) co_return;

    auto snapshots = serverVM->refreshPackageSnapshots(project.id);
    co_await std::move(snapshots);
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
    state_.setVersions(std::move(versions));
    std::function<std::optional<std::string>()> readPin = [folder] { return QMSwiftVersionFile::read(folder); };
    auto pinned = co_await qm::offThread<std::optional<std::string>>(std::move(readPin));
    if (!self) co_return;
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

QWidget* QMOverviewVersionsSection::packageRow(const QMResolvedPackage& package, QWidget* parent) {
    auto* content = new QHBoxLayout;
    content->setSpacing(6);
    content->addWidget(rows::value(text(package.label()), "packageVersion", parent));
    if (auto pending = update(package); pending && pending->to) {
        auto* arrow = new QLabel(parent);
        arrow->setObjectName(QStringLiteral("packageUpdateArrow"));
        const int side = QFontMetrics(caption2(font())).height();
        arrow->setPixmap(qm::symbols::pixmap(QStringLiteral("arrow.right"), style::tertiary(this), side,
                                             devicePixelRatioF()));
        content->addWidget(arrow);
        auto* to = rows::value(text(*pending->to), "packageUpdate", parent);
        style::setTextColor(to, style::emberText(this));
        content->addWidget(to);
    }
    auto* row = rows::labelled(text(package.name), content, nullptr, parent);
    row->setObjectName(QStringLiteral("packageRow:") + text(package.identity));
    return row;
}

void QMOverviewVersionsSection::rebuild() {
    rows::clear(rows_);
    auto* swift = rows::value(swiftToolchainLabel(), "swiftToolchainLabel", this);
    rows_->addWidget(rows::labelled(QStringLiteral("Swift"), swift, "swiftRow", this));
    const auto& versions = state_.versions();
    if (versions.swiftToolsVersion)
        rows_->addWidget(rows::labelled(QStringLiteral("Swift tools"),
                                        rows::value(text(*versions.swiftToolsVersion), "swiftToolsVersion", this),
                                        "swiftToolsRow", this));
    resolvedPart_->setVisible(versions.isResolved);
    if (!versions.isResolved) {
        rows_->addWidget(style::label(QString::fromUtf8(notResolvedText), style::caption(font()),
                                      style::secondary(this), "versionsNotResolved", this));
        return;
    }
    for (const auto& package : directPackages()) rows_->addWidget(packageRow(package, this));

    std::vector<QMResolvedPackage> transitive;
    for (const auto& package : versions.packages)
        if (!package.isDirect) transitive.push_back(package);
    if (!transitive.empty()) {
        auto* group = new QWidget(this);
        group->setObjectName(QStringLiteral("transitiveGroup"));
        auto* groupLayout = new QVBoxLayout(group);
        groupLayout->setContentsMargins(0, 0, 0, 0);
        groupLayout->setSpacing(8);
        auto* header = new QHBoxLayout;
        auto* toggle = rows::disclosure(QStringLiteral("Transitive dependencies"), "transitiveToggle", group);
        rows::setDisclosed(toggle, state_.allPackagesExpanded());
        header->addWidget(toggle);
        header->addStretch(1);
        auto* count = new QLabel(QString::number(transitive.size()), group);
        count->setObjectName(QStringLiteral("transitiveCount"));
        count->setFont(style::caption(font()));
        style::setTextColor(count, style::tertiary(this));
        header->addWidget(count);
        groupLayout->addLayout(header);
        if (state_.allPackagesExpanded())
            for (const auto& package : transitive) {
                auto* row = packageRow(package, group);
                row->setContentsMargins(18, 0, 0, 0);
                groupLayout->addWidget(row);
            }
        // Rebuilt by the state's change signal.
        connect(toggle, &QToolButton::toggled, this, [this](bool open) { state_.setAllPackagesExpanded(open); });
        rows_->addWidget(group);
    }

    std::optional<QMUpdateCheck> check;
    if (appVM_)
        if (auto it = appVM_->updateChecks().find(project_.id); it != appVM_->updateChecks().end()) check = it->second;
    failure_->setVisible(check && check->failure);
    if (check && check->failure) failure_->setText(text(*check->failure));
    hint_->setVisible(check.has_value());
}
