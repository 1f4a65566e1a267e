#include "Views/ProjectDetail/QMProjectDetailView.hpp"

#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Databases/QMDatabasesTab.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/ProjectDetail/QMStatusBar.hpp"
#include "Views/ProjectTabs/QMDomainsTab.hpp"
#include "Views/ProjectTabs/QMEnvironmentTab.hpp"
#include "Views/ProjectTabs/QMLogsTab.hpp"
#include "Views/ProjectTabs/QMRoutesTab.hpp"
#include "Views/Widgets/QMGroupBoxFrames.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QMetaObject>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

namespace {

template <class Tab>
Tab* make(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
          std::function<void(const QMProject&)>& forward) {
    auto* tab = new Tab(project, appVM, serverVM);
    QPointer<Tab> guard(tab);
    forward = [guard](const QMProject& updated) {
        if (guard) guard->setProject(updated);
    };
    return tab;
}

// Waits for the end of start-up, then starts a stopped server. The start
// itself runs on as a task of its own: leaving the project after it began
// does not cut it in half.
// `live` turns false when the developer leaves the project (also before the
// task first runs, when a cancellation does not reach it yet).
qm::async<void> autoStart(QPointer<QMAppViewModel> appVM, QMProject project, std::chrono::milliseconds poll,
                          std::shared_ptr<const bool> live) {
    while (*live && appVM && !appVM->isStartupComplete()) co_await qm::gui::sleep(poll);
    if (!*live || !appVM) co_return;
    QPointer<QMServerViewModel> model = appVM->serverViewModel(project);
    if (!model || model->status() != QMServerStatus::stopped) co_return;
    auto start = [](QPointer<QMServerViewModel> model, QMProject project) -> qm::async<void> {
        if (model) co_await model->start(project);
    };
    QMTask::spawn(start(model, project)).detach();
}

}  // namespace

QMProjectDetailView::QMProjectDetailView(const QMProject& project, QMAppViewModel& appVM, QMPreferenceStore* settings,
                                         std::chrono::milliseconds startupPoll, QWidget* parent)
    : QWidget(parent),
      project_(project),
      appVM_(&appVM),
      settings_(settings ? *settings : QMDefaults::store()),
      startupPoll_(startupPoll) {
    setObjectName(QStringLiteral("projectDetail"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("detailTabs"));
    tabs_->setDocumentMode(true);
    layout_->addWidget(tabs_, 1);
    // A tab is made when it is first shown.
    connect(tabs_, &QTabWidget::currentChanged, this, &QMProjectDetailView::makeTab);
    build();
    // A request for this project's settings turns to the Overview, which opens
    // them (only changes count, not the request pending when the view appears).
    connect(&appVM, &QMAppViewModel::projectSettingsRequestChanged, this, [this] {
        const auto& shown = pending_ ? *pending_ : project_;
        if (appVM_ && appVM_->projectSettingsRequest() == std::optional<QMUUID>(shown.id))
            setSelectedTab({QMDetailTab::overview});
    });
    beginAutoStart();
}

QMProjectDetailView::~QMProjectDetailView() {
    endAutoStart();
    // The tabs go first, while everything they were given still exists.
    delete tabs_;
    delete statusBar_;
}

namespace {

QWidget* standIn() {
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("detailTabNotYetShown"));
    return widget;
}

}  // namespace

void QMProjectDetailView::build() {
    auto& appVM = *appVM_;
    auto& serverVM = *appVM.serverViewModel(project_);
    if (!statusBar_) {
        // The first page: every tab a stand-in, the Overview picked.
        const QSignalBlocker quiet(tabs_);
        for (auto value : QMDetailTab::allCases)
            icons_.emplace_back(
                qm::symbols::pixmap(QMDetailTab{value}.systemImage(), palette().color(QPalette::WindowText), 14));
        for (auto value : QMDetailTab::allCases)
            tabs_->addTab(standIn(), icons_[static_cast<std::size_t>(value)], QMDetailTab{value}.label());
        tabs_->setCurrentIndex(0);
        statusBar_ = new QMStatusBar(project_, appVM, serverVM, this);
        layout_->addWidget(statusBar_);
    } else {
        // Another project: the Overview and the status bar are bound to it;
        // each other tab made goes back to a stand-in, to be made for this
        // project when shown.
        const QSignalBlocker quiet(tabs_);
        for (std::size_t at = 0; at < made_.size(); ++at) {
            if (!made_[at]) continue;
            if (QMDetailTab::allCases[at] == QMDetailTab::overview) {
                static_cast<QMOverviewTab*>(tabs_->widget(static_cast<int>(at)))->rebind(project_, serverVM);
                continue;
            }
            made_[at] = false;
            forward_[at] = {};
            replaceTab(static_cast<int>(at), standIn());
        }
        statusBar_->rebind(project_, serverVM);
    }
    makeTab(tabs_->currentIndex());
    ++pagesMade_;
}

void QMProjectDetailView::replaceTab(int index, QWidget* page) {
    const QSignalBlocker quiet(tabs_);
    auto* old = tabs_->widget(index);
    const bool shown = tabs_->currentIndex() == index;
    const auto at = static_cast<std::size_t>(index);
    tabs_->insertTab(index, page, icons_[at], QMDetailTab{QMDetailTab::allCases[at]}.label());
    if (shown) tabs_->setCurrentIndex(index);
    tabs_->removeTab(index + 1);
    delete old;
}

void QMProjectDetailView::makeTab(int index) {
    const auto at = static_cast<std::size_t>(index);
    if (index < 0 || at >= made_.size() || made_[at] || !appVM_) return;
    auto& appVM = *appVM_;
    auto& serverVM = *appVM.serverViewModel(project_);
    QWidget* page = nullptr;
    const QMDetailTab tab{QMDetailTab::allCases[at]};
    switch (tab.value) {
    case QMDetailTab::overview: page = make<QMOverviewTab>(project_, appVM, serverVM, forward_[at]); break;
    case QMDetailTab::routes: page = make<QMRoutesTab>(project_, appVM, serverVM, forward_[at]); break;
    case QMDetailTab::logs: page = make<QMLogsTab>(project_, appVM, serverVM, forward_[at]); break;
    case QMDetailTab::databases: page = make<QMDatabasesTab>(project_, appVM, serverVM, forward_[at]); break;
    case QMDetailTab::environment: page = make<QMEnvironmentTab>(project_, appVM, serverVM, forward_[at]); break;
    case QMDetailTab::domains: page = make<QMDomainsTab>(project_, appVM, serverVM, forward_[at]); break;
    }
    made_[at] = true;
    qm::groupBoxFrames::lighten(page);
    page->setProperty("detailTab", QString::fromLatin1(tab.rawValue().data(), static_cast<int>(tab.rawValue().size())));
    replaceTab(index, page);
}

void QMProjectDetailView::setProject(const QMProject& project) {
    if (project.id == project_.id) {
        // The updated record of the page shown, also when the developer came
        // back before another page was made (its auto-start begins again).
        const bool cameBack = std::exchange(pending_, std::nullopt).has_value();
        project_ = project;
        for (const auto& forward : forward_)
            if (forward) forward(project_);
        statusBar_->setProject(project_);
        if (cameBack) beginAutoStart();
        return;
    }
    // The project left no longer starts on its own.
    endAutoStart();
    const bool waiting = pending_.has_value();
    pending_ = project;
    if (!waiting) QMetaObject::invokeMethod(this, [this] { showPendingProject(); }, Qt::QueuedConnection);
}

void QMProjectDetailView::showPendingProject() const {
    if (!pending_) return;
    // Made on request of a reader: the view's state, not what it shows, is const.
    auto* self = const_cast<QMProjectDetailView*>(this);
    self->project_ = *std::exchange(self->pending_, std::nullopt);
    self->build();
    self->beginAutoStart();
}

const QMProject& QMProjectDetailView::project() const {
    showPendingProject();
    return project_;
}

QTabWidget* QMProjectDetailView::tabs() const {
    showPendingProject();
    return tabs_;
}

QMStatusBar* QMProjectDetailView::statusBar() const {
    showPendingProject();
    return statusBar_;
}

QMDetailTab QMProjectDetailView::selectedTab() const {
    const auto index = tabs_->currentIndex();
    if (index < 0 || index >= static_cast<int>(QMDetailTab::allCases.size())) return {};
    return {QMDetailTab::allCases[static_cast<std::size_t>(index)]};
}

void QMProjectDetailView::setSelectedTab(QMDetailTab tab) { tabs_->setCurrentIndex(static_cast<int>(tab.value)); }

QWidget* QMProjectDetailView::tab(QMDetailTab tab) const {
    showPendingProject();
    // Made on request of a reader, as a pending project's page is.
    const_cast<QMProjectDetailView*>(this)->makeTab(static_cast<int>(tab.value));
    return tabs_->widget(static_cast<int>(tab.value));
}

QMOverviewTab* QMProjectDetailView::overview() const {
    return qobject_cast<QMOverviewTab*>(tab({QMDetailTab::overview}));
}

void QMProjectDetailView::beginAutoStart() {
    endAutoStart();
    autoStart_ = QMTask();
    if (!appVM_ || !settings_.boolForKey(autoStartServersKey)) return;
    autoStartLive_ = std::make_shared<bool>(true);
    autoStart_ = QMTask::spawn(autoStart(appVM_, project_, startupPoll_, autoStartLive_));
}

void QMProjectDetailView::endAutoStart() {
    if (autoStartLive_) *autoStartLive_ = false;
    autoStart_.cancel();
}
