#pragma once

// The detail column for one selected project: six tabs (Overview, Routes,
// Logs, Database, Environment, Domain) over the project's status bar. The tab
// picked stays picked when another project is shown. A request for this
// project's settings turns to the Overview, which opens them. With
// "qm.autoStartServers" on, a stopped server starts as soon as the application
// has finished starting up; that wait ends when the developer leaves the
// project, so no server starts for a project no longer shown.
//
// Only the tab shown is made with the page; each other tab is made when it is
// first shown or asked for (tab(), overview()). Until then its place holds an
// empty stand-in. Another project's page keeps the Overview, once made, and the
// status bar, bound to that project's server model (so only what differs is
// laid out again); its other tabs are made afresh.
//
// Another project is shown once the events at hand have been handled: the
// switches that a held arrow key queues up make one page, of the last
// project, instead of one page each. Whoever asks the view anything meanwhile
// gets the page of the project last set.

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "Core/QMPreferenceStore.hpp"
#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"
#include "Views/ProjectDetail/QMDetailTab.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTabWidget;
class QVBoxLayout;
class QMAppViewModel;
class QMOverviewTab;
class QMServerViewModel;
class QMStatusBar;

class QMProjectDetailView : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* autoStartServersKey = "qm.autoStartServers";

    // `settings` holds "qm.autoStartServers" (the application's settings when
    // none); `startupPoll` is how often the wait for the end of start-up looks.
    QMProjectDetailView(const QMProject& project, QMAppViewModel& appVM, QMPreferenceStore* settings = nullptr,
                        std::chrono::milliseconds startupPoll = std::chrono::milliseconds(50),
                        QWidget* parent = nullptr);
    ~QMProjectDetailView() override;

    // The updated record of the project shown, or another project: that one's
    // tabs open on the tab picked now.
    void setProject(const QMProject& project);
    const QMProject& project() const;

    QMDetailTab selectedTab() const;
    void setSelectedTab(QMDetailTab tab);
    // The tab widget: a tab not made yet holds its stand-in there.
    QTabWidget* tabs() const;
    // The tab, made now when it was not yet shown.
    QWidget* tab(QMDetailTab tab) const;
    QMOverviewTab* overview() const;
    QMStatusBar* statusBar() const;
    // How many projects' pages the view has made (the first one included).
    int pagesMade() const { return pagesMade_; }
    // The auto-start wait of the project shown (empty when none runs).
    const QMTask& autoStartTask() const { return autoStart_; }
    // The developer left the project: a waiting auto-start ends.
    void endAutoStart();

private:
    void build();
    // Makes the tab at `index` in place of its stand-in (nothing when made).
    void makeTab(int index);
    // Puts `page` in place of the tab at `index`, which goes; the tab picked
    // stays picked, and no other tab is shown meanwhile.
    void replaceTab(int index, QWidget* page);
    void beginAutoStart();
    // Shows the project set last, when it waits to be shown.
    void showPendingProject() const;

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QMPreferenceStore& settings_;
    std::chrono::milliseconds startupPoll_;
    QVBoxLayout* layout_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QMStatusBar* statusBar_ = nullptr;
    // The project set while another one's page is shown, until it is made.
    std::optional<QMProject> pending_;
    // The tabs' symbols, drawn once.
    std::vector<QIcon> icons_;
    int pagesMade_ = 0;
    // Which tabs of the page are made, and what hands each made one the
    // updated record.
    std::array<bool, QMDetailTab::allCases.size()> made_{};
    std::array<std::function<void(const QMProject&)>, QMDetailTab::allCases.size()> forward_;
    QMTask autoStart_;
    std::shared_ptr<bool> autoStartLive_;
};
