#pragma once

// The Services page: one scrolling form of everything that runs beside the
// developer's projects — the downloadable database engines (install, update,
// downgrade, uninstall), the built-in SQLite engine, the list of databases,
// a summary of the `.test` routing, the mail catcher, and the projects' build
// folders with cleaning of all idle ones. It reads the application state and
// the feature models, and hands every action to them.

#include "Core/Async.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/Services/QMServicesPageRules.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"
#include "Views/Common/QMBuildFolderClean.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QMAppViewModel;
class QMDatabaseRowList;
class QScrollArea;
class QMDatabaseViewModel;
class QMMailViewModel;
class QMServiceViewModel;
class QMSweepProgressLabel;

namespace qm::servicesStyle {
class Coalesced;
class Dot;
}  // namespace qm::servicesStyle

class QMServicesView : public QWidget {
    Q_OBJECT
public:
    QMServicesView(QMAppViewModel& appVM, QMServiceViewModel& serviceVM, QMDatabaseViewModel& dbVM,
                   QMMailViewModel& mailVM, QWidget* parent = nullptr);
    ~QMServicesView() override;

    // Asks to confirm a build-folder clean and runs it (default: the shared
    // build-folder confirmation).
    std::function<void(QWidget* parent, QMBuildFolderCleanRequest request)> confirmBuildFolderClean;

    // The header's count of running services.
    std::int64_t runningCount() const;
    // Brings every section in line with the models now.
    void refresh();

    // The build folders as the section sees them, in project order.
    std::vector<qm::servicesPage::BuildFolderEntry> buildFolderEntries() const;
    // Hands a clean of all idle projects of the depth to the confirmation;
    // nothing happens when no project has something to free.
    void askToCleanAll(QMBuildFolder::Depth depth);
    bool isShowingNewDatabase() const { return showingNewDatabase_; }
    // Records in view still waiting for their row: only the records in view
    // have one, made a few at a time, a turn of the event loop each, so that
    // a long list never holds the window.
    std::size_t databaseRowsToMake() const;
    // The list of databases.
    QMDatabaseRowList* databaseList() const { return databaseList_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void refreshHeader();
    void rebuildEngines();
    QWidget* serviceRow(const QMServiceDefinition& entry, QWidget* parent);
    QWidget* serviceAction(const QMServiceDefinition& entry, QWidget* parent);
    QWidget* sqliteSection(QWidget* parent);
    QWidget* databasesSection(QWidget* parent);
    void rebuildDatabases();
    QWidget* networkSection(QWidget* parent);
    void refreshNetwork();
    QWidget* mailSection(QWidget* parent);
    void refreshMail();
    QWidget* buildFoldersSection(QWidget* parent);
    void rebuildBuildFolders();
    QWidget* buildFolderRow(const qm::servicesPage::BuildFolderEntry& entry, QWidget* parent);
    void watchServers();
    void restartMeasuring();

    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServiceViewModel> serviceVM_;
    QPointer<QMDatabaseViewModel> dbVM_;
    QPointer<QMMailViewModel> mailVM_;
    bool showingNewDatabase_ = false;

    QLabel* runningCount_ = nullptr;
    QVBoxLayout* engines_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QMDatabaseRowList* databaseList_ = nullptr;
    QWidget* noDatabases_ = nullptr;
    // The rows were built once; they missed changes while the page was hidden.
    bool builtOnce_ = false;
    bool databasesStale_ = false;
    QPushButton* startAll_ = nullptr;
    QPushButton* stopAll_ = nullptr;
    qm::servicesStyle::Dot* networkDot_ = nullptr;
    QLabel* networkText_ = nullptr;
    qm::servicesStyle::Dot* mailDot_ = nullptr;
    QLabel* mailText_ = nullptr;
    QWidget* mailError_ = nullptr;
    QLabel* mailErrorText_ = nullptr;
    QLabel* buildTotal_ = nullptr;
    QToolButton* cleanAll_ = nullptr;
    QVBoxLayout* buildRows_ = nullptr;

    qm::servicesStyle::Coalesced* headerUpdate_ = nullptr;
    qm::servicesStyle::Coalesced* enginesUpdate_ = nullptr;
    qm::servicesStyle::Coalesced* databasesUpdate_ = nullptr;
    qm::servicesStyle::Coalesced* networkUpdate_ = nullptr;
    qm::servicesStyle::Coalesced* mailUpdate_ = nullptr;
    qm::servicesStyle::Coalesced* buildFoldersUpdate_ = nullptr;
    std::vector<QMetaObject::Connection> serverConnections_;
    std::string measuredKey_;
    bool measuringStarted_ = false;
    QMTask measuring_;
};
