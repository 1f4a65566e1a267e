#include "Views/Overview/QMOverviewProjectInfoSection.hpp"
#include "Views/Shared/QMPlainLabel.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Overview/QMOverviewRows.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Shared/QMBuildFolderClean.hpp"
#include "Views/Shared/QMLocateProject.hpp"
#include "Views/Shared/QMSymbolIcon.hpp"
#include "Views/Shared/QMViewTask.hpp"
#include "Views/Shared/QMWrappedLabel.hpp"

#include "Views/Shared/QMModelBinding.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace style = qm::hostingStyle;
namespace rows = qm::overviewRows;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The folder path on one line, shortened in the middle when it does not fit;
// the whole path is what selecting and copying give.
class MiddleElidedLabel : public QMWrappedLabel {
public:
    using QMWrappedLabel::QMWrappedLabel;
    QSize minimumSizeHint() const override { return {60, QMWrappedLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override {
        const auto hint = QMWrappedLabel::sizeHint();
        return {fontMetrics().horizontalAdvance(text()) + 4, hint.height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(contentsRect(), Qt::AlignRight | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width()));
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Build folder

QMBuildFolderRow::QMBuildFolderRow(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                                   QWidget* parent)
    : QWidget(parent), project_(project), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("buildFolderRow"));
    auto* content = new QHBoxLayout;
    content->setSpacing(8);
    usage_ = rows::value(QString(), "buildFolderUsage", this);
    content->addWidget(usage_);
    menu_ = new QMBuildFolderCleanMenu(appVM, project, this);
    content->addWidget(menu_);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(rows::labelled(QStringLiteral("Build Folder"), content, "buildFolderLabelled", this));

    measuring_ = new QMViewTask(
        this, [this] { return measuringKey(); },
        [this]() -> qm::async<void> {
            QPointer<QMAppViewModel> appVM = appVM_;
            if (!appVM) co_return;
            auto measuring = appVM->refreshBuildFolderUsage({project_});
            co_await std::move(measuring);
        });
    connect(&appVM, &QMAppViewModel::buildFolderUsageChanged, this, &QMBuildFolderRow::refresh);
    connect(&appVM, &QMAppViewModel::cleaningBuildFolderIDsChanged, this, &QMBuildFolderRow::refresh);
    follow();
    refresh();
}

void QMBuildFolderRow::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    setProject(project);
}

void QMBuildFolderRow::follow() {
    connect(serverVM_, &QMServerViewModel::serverChanged, this, [this] {
        refresh();
        measuring_->refresh();
    });
}

void QMBuildFolderRow::setProject(const QMProject& project) {
    project_ = project;
    menu_->setProject(project);
    refresh();
    measuring_->refresh();
}

QString QMBuildFolderRow::measuringKey() const {
    const auto status = serverVM_ ? serverVM_->status() : QMServerStatus::stopped;
    return text(project_.id.uuidString()) + QLatin1Char('|') + rows::statusText(status);
}

void QMBuildFolderRow::refresh() {
    if (!appVM_) return;
    std::optional<QMBuildFolder::Usage> usage;
    if (auto it = appVM_->buildFolderUsage().find(project_.id); it != appVM_->buildFolderUsage().end())
        usage = it->second;
    const bool cleaning = appVM_->cleaningBuildFolderIDs().count(project_.id) > 0;
    const auto status = serverVM_ ? serverVM_->status() : QMServerStatus::stopped;
    usage_->setText(QMBuildFolderText::usageLabel(usage, cleaning, status));
    usage_->setToolTip(usage && usage->total != 0 ? QMBuildFolderText::breakdown(*usage) : QString());
}

// ---------------------------------------------------------------------------
// Project section

QMOverviewProjectInfoSection::QMOverviewProjectInfoSection(const QMProject& project, QMAppViewModel& appVM,
                                                           QMServerViewModel& serverVM, QMOverviewState& state,
                                                           QWidget* parent)
    : QGroupBox(QStringLiteral("Project"), parent), project_(project), appVM_(&appVM), serverVM_(&serverVM),
      state_(state) {
    setObjectName(QStringLiteral("projectInfoSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    rows_ = new QVBoxLayout;
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(10);
    layout->addLayout(rows_);
    // The build-folder row stays through project changes: its measuring
    // follows the key, not the section's rebuilds.
    buildFolder_ = new QMBuildFolderRow(project, appVM, serverVM, this);
    layout->addWidget(buildFolder_);
    connect(&appVM, &QMAppViewModel::sidebarLayoutChanged, this, &QMOverviewProjectInfoSection::refreshFavorite);
    connect(&appVM, &QMAppViewModel::unreachableProjectIDsChanged, this, &QMOverviewProjectInfoSection::rebuild);
    rebuild();
}

void QMOverviewProjectInfoSection::setProject(const QMProject& project) {
    project_ = project;
    rebuild();
    buildFolder_->setProject(project);
}

void QMOverviewProjectInfoSection::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    serverVM_ = &serverVM;
    project_ = project;
    rebuild();
    buildFolder_->rebind(project, serverVM);
}

void QMOverviewProjectInfoSection::rebuild() {
    // The same rows (a domain or none, "Locate…" or none): only the texts change.
    const bool unreachable = appVM_ && appVM_->unreachableProjectIDs().count(project_.id) > 0;
    if (appVM_ && name_ && port_ && path_ && (domain_ != nullptr) == project_.domain.has_value() &&
        unreachable == shownUnreachable_) {
        name_->setText(text(project_.name));
        port_->setText(QString::number(project_.port));
        if (domain_) domain_->setText(text(project_.domain->hostname));
        path_->setText(QString::fromStdString(project_.path.string()));
        path_->setToolTip(qm::outside::rich(path_->text()));
        refreshFavorite();
        return;
    }
    rows::clear(rows_);
    favorite_ = nullptr;
    name_ = port_ = domain_ = path_ = nullptr;
    if (!appVM_) return;
    shownUnreachable_ = unreachable;

    // Name, and the way to the project's settings.
    auto* nameContent = new QHBoxLayout;
    nameContent->setSpacing(6);
    name_ = rows::value(text(project_.name), "projectName", this);
    nameContent->addWidget(name_);
    auto* settings = new QToolButton(this);
    settings->setObjectName(QStringLiteral("projectSettingsButton"));
    settings->setAutoRaise(true);
    settings->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("gearshape"), style::secondary(this), 14,
                                                devicePixelRatioF())));
    settings->setAccessibleName(QStringLiteral("Project Settings"));
    settings->setToolTip(QStringLiteral("Project Settings"));
    connect(settings, &QToolButton::clicked, this, [this] { state_.setShowProjectSettings(true); });
    nameContent->addWidget(settings);
    rows_->addWidget(rows::labelled(QStringLiteral("Name"), nameContent, "nameRow", this));

    // Favourite.
    auto* favoriteRow = new QWidget(this);
    favoriteRow->setObjectName(QStringLiteral("favoriteRow"));
    auto* favoriteLayout = new QVBoxLayout(favoriteRow);
    favoriteLayout->setContentsMargins(0, 0, 0, 0);
    favoriteLayout->setSpacing(2);
    favorite_ = new QCheckBox(QStringLiteral("Favorite"), favoriteRow);
    favorite_->setObjectName(QStringLiteral("favoriteToggle"));
    connect(favorite_, &QCheckBox::clicked, this, [this](bool on) {
        if (appVM_) appVM_->setFavorite({project_.id}, on);
        refreshFavorite();
    });
    favoriteLayout->addWidget(favorite_);
    auto* subtitle = style::label(QString::fromUtf8(favoriteSubtitle), style::caption(font()), style::secondary(this),
                                  "favoriteSubtitle", favoriteRow);
    subtitle->setContentsMargins(24, 0, 0, 0);
    favoriteLayout->addWidget(subtitle);
    rows_->addWidget(favoriteRow);
    refreshFavorite();

    // Port and domain.
    auto* port = rows::value(QString::number(project_.port), "projectPort", this);
    port_ = port;
    port->setFont(rows::monospaced(font()));
    rows_->addWidget(rows::labelled(QStringLiteral("Port"), port, "portRow", this));
    if (project_.domain) {
        auto* domain = rows::value(text(project_.domain->hostname), "projectDomain", this);
        domain_ = domain;
        domain->setFont(rows::monospaced(font()));
        rows_->addWidget(rows::labelled(QStringLiteral("Domain"), domain, "domainRow", this));
    }

    // The folder, with "Locate…" while it cannot be reached.
    auto* pathContent = new QHBoxLayout;
    pathContent->setSpacing(8);
    auto* path = new MiddleElidedLabel(QString::fromStdString(project_.path.string()), this);
    path_ = path;
    path->setObjectName(QStringLiteral("projectPath"));
    path->setTextFormat(Qt::PlainText);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path->setToolTip(qm::outside::rich(path->text()));
    style::setTextColor(path, style::secondary(this));
    pathContent->addWidget(path, 1);
    if (unreachable) {
        auto* locate = new QPushButton(QStringLiteral("Locate\u2026"), this);
        locate->setObjectName(QStringLiteral("locateButton"));
        locate->setToolTip(QStringLiteral("Choose where this project's folder is now"));
        connect(locate, &QPushButton::clicked, this, [this] {
            if (appVM_) QMLocateProject::run(project_, *appVM_, {}, {}, window());
        });
        pathContent->addWidget(locate);
    }
    auto* pathRow = rows::labelled(QStringLiteral("Path"), pathContent, "pathRow", this);
    rows_->addWidget(pathRow);
}

void QMOverviewProjectInfoSection::refreshFavorite() {
    if (favorite_ && appVM_) favorite_->setChecked(appVM_->sidebarLayout().isFavorite(project_.id));
}
