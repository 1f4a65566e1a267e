#pragma once

// The first tab of a project's detail: a dashboard of sections in one
// scrolling form. Top to bottom: Server (the server controls, the build note
// while a slow build runs, rebuild on save, uptime, process id), Share (while
// the server runs, and while a share lives), Commands, the console, Quick Actions, Project, Versions,
// Database and Redis (when the project has one), Publish. The tab owns the
// view state its sections share, presents the project settings and publish
// sheets when that state asks for them, and opens the settings sheet when the
// application asks for this project's settings.

#include <QPointer>
#include <QWidget>

#include "Models/QMProject.hpp"
#include "Views/Overview/QMOverviewState.hpp"

class QDialog;
class QLabel;
class QTimer;
class QVBoxLayout;
class QMAppViewModel;
class QMOverviewCommandsSection;
class QMOverviewConsoleSection;
class QMOverviewDatabaseSection;
class QMOverviewProjectInfoSection;
class QMOverviewPublishSection;
class QMOverviewQuickActionsSection;
class QMOverviewRedisSection;
class QMOverviewVersionsSection;
class QMRebuildOnSaveRow;
class QMServerControls;
class QMServerViewModel;
class QMShareControl;

class QMOverviewTab : public QWidget {
    Q_OBJECT

public:
    QMOverviewTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                  QWidget* parent = nullptr);
    ~QMOverviewTab() override;

    void setProject(const QMProject& project);
    // Shows another project, with its server model, in the same widgets: only
    // what differs is laid out again. Nothing of the project before stays: its
    // model no longer changes the tab, the buttons act on the new project, its
    // sheets close and the view state starts afresh.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);
    const QMProject& project() const { return project_; }

    QMOverviewState& state() { return state_; }
    QMServerControls* serverControls() const { return controls_; }
    QMOverviewQuickActionsSection* quickActions() const { return quickActions_; }
    // The sections by name ("server", "share", "commands", "console",
    // "quickActions", "project", "versions", "database", "redis", "publish").
    QWidget* section(const QString& name) const;
    QDialog* settingsSheet() const { return settingsSheet_.data(); }
    QDialog* publishSheet() const { return publishSheet_.data(); }

    // "2 min, 5 sec": the time since a start, as the uptime row shows it.
    static QString uptime(std::chrono::seconds since);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* addSection(const QString& name, const QString& header, QWidget* content);
    void follow();
    void refresh();
    void refreshUptime();
    // Makes or drops a section that exists only while `wanted`; answers `wanted`.
    template <class Section>
    bool keepSection(QPointer<Section>& held, const QString& name, bool wanted);
    void takeSettingsRequest();
    void presentSettings();
    void presentPublish();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QMOverviewState state_;
    QWidget* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    std::vector<std::pair<QString, QWidget*>> sections_;

    QMServerControls* controls_ = nullptr;
    QLabel* buildNote_ = nullptr;
    QLabel* buildNoteIcon_ = nullptr;
    QMRebuildOnSaveRow* rebuildRow_ = nullptr;
    QWidget* uptimeRow_ = nullptr;
    QLabel* uptime_ = nullptr;
    QWidget* pidRow_ = nullptr;
    QLabel* pid_ = nullptr;
    QTimer* ticker_ = nullptr;
    QMShareControl* share_ = nullptr;
    QMOverviewCommandsSection* commands_ = nullptr;
    QMOverviewConsoleSection* console_ = nullptr;
    QMOverviewQuickActionsSection* quickActions_ = nullptr;
    QMOverviewProjectInfoSection* info_ = nullptr;
    QMOverviewVersionsSection* versions_ = nullptr;
    QPointer<QMOverviewDatabaseSection> database_;
    QPointer<QMOverviewRedisSection> redis_;
    QMOverviewPublishSection* publish_ = nullptr;
    QPointer<QDialog> settingsSheet_;
    QPointer<QDialog> publishSheet_;
};
