#pragma once

// The detail column for one selected project: six tabs (Overview, Routes,
// Logs, Database, Environment, Domain) over the project's status bar. The tab
// picked stays picked when another project is shown. A request for this
// project's settings turns to the Overview, which opens them. With
// "qm.autoStartServers" on, a stopped server starts as soon as the application
// has finished starting up; that wait ends when the developer leaves the
// project, so no server starts for a project no longer shown.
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
    QTabWidget* tabs() const;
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
    // Hands the updated record to each tab.
    std::vector<std::function<void(const QMProject&)>> forward_;
    QMTask autoStart_;
    std::shared_ptr<bool> autoStartLive_;
};
