#pragma once

// The detail column for one selected project: six tabs (Overview, Routes,
// Logs, Database, Environment, Domain) over the project's status bar. The tab
// picked stays picked when another project is shown. A request for this
// project's settings turns to the Overview, which opens them. With
// "qm.autoStartServers" on, a stopped server starts as soon as the application
// has finished starting up; that wait ends when the developer leaves the
// project, so no server starts for a project no longer shown.

#include <QPointer>
#include <QWidget>

#include "Core/QMPreferenceStore.hpp"
#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"
#include "Views/ProjectDetail/QMDetailTab.hpp"

#include <chrono>
#include <functional>
#include <memory>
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
    const QMProject& project() const { return project_; }

    QMDetailTab selectedTab() const;
    void setSelectedTab(QMDetailTab tab);
    QTabWidget* tabs() const { return tabs_; }
    QWidget* tab(QMDetailTab tab) const;
    QMOverviewTab* overview() const;
    QMStatusBar* statusBar() const { return statusBar_; }
    // The auto-start wait of the project shown (empty when none runs).
    const QMTask& autoStartTask() const { return autoStart_; }
    // The developer left the project: a waiting auto-start ends.
    void endAutoStart();

private:
    void build();
    void beginAutoStart();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QMPreferenceStore& settings_;
    std::chrono::milliseconds startupPoll_;
    QVBoxLayout* layout_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QMStatusBar* statusBar_ = nullptr;
    // Hands the updated record to each tab.
    std::vector<std::function<void(const QMProject&)>> forward_;
    QMTask autoStart_;
    std::shared_ptr<bool> autoStartLive_;
};
