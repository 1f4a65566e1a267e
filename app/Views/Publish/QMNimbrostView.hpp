#pragma once

// The hosting page, the main window's detail for the sidebar's "nimbrost"
// destination. Without a hosting key it introduces the Nimbrost service and
// offers the account section; with one it is the launchpad: the account, the
// published projects with the live state of their sites, the projects not yet
// published, and links to the service. Its status checks ask about every
// published site at once; only the latest check's answers are kept.

#include "Core/QMUUID.hpp"
#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Hosting/Publish/QMPublishedSite.hpp"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMAppViewModel;
class QMNimbrostAccount;
class QMNimbrostAccountSection;
class QMPublishSheet;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class QMNimbrostView : public QWidget {
public:
    explicit QMNimbrostView(QMAppViewModel* appVM, QWidget* parent = nullptr);
    ~QMNimbrostView() override;

    // The projects in the sidebar's display order; the published ones; the
    // others, less those that carry the hosting platform's marker.
    std::vector<QMProject> sidebarOrderedProjects() const;
    std::vector<QMProject> published() const;
    std::vector<QMProject> unpublished() const;

    // "true" or "false" (no key stored), the published subdomains joined by ",",
    // and the count of "Check Status" presses, joined by "|".
    std::string statusKey() const;
    const std::map<QMUUID, QMPublishedSite>& sites() const { return sites_; }
    bool isChecking() const { return isChecking_; }
    const std::set<QMUUID>& platformProjectIDs() const { return platformProjectIDs_; }
    QMPublishSheet* publishSheet() const { return publishing_; }

    // "Check Status".
    void checkAgain();
    // The line under a published project's name.
    std::string detail(const std::optional<QMPublishedSiteState>& state, const QMPublishedSite& site) const;
    // Opens the publish sheet for the project as it is now.
    void requestPublish(const QMProject& project, std::optional<QMPublishedSite::Git> git);

    static QString homeURL();
    static QString aboutURL();
    static QString pricingURL();
    static QString dashboardURL();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void refreshHeader();
    void rebuildBody();
    void startStatusCheck();
    void startMarkerReading();
    QWidget* makeHeader();
    // While the keyring is asked for the stored key: the account section
    // alone, saying so (neither the pitch to connect nor the published sites).
    QWidget* makeWaiting();
    QWidget* makeIntro();
    QWidget* makeLaunchpad();
    QWidget* publishedRow(const QMProject& project, QWidget* parent);

    QPointer<QMAppViewModel> appVM_;
    QMNimbrostAccount& account_;
    std::map<QMUUID, QMPublishedSite> sites_;
    bool isChecking_ = false;
    int checkGeneration_ = 0;
    std::set<QMUUID> platformProjectIDs_;
    QPointer<QMPublishSheet> publishing_;

    std::string runningStatusKey_;
    std::string runningMarkerKey_;
    std::uint64_t statusRun_ = 0;
    std::uint64_t markerRun_ = 0;
    QMTask statusCheck_;

    QProgressBar* spinner_ = nullptr;
    QPushButton* checkButton_ = nullptr;
    QLabel* countLabel_ = nullptr;
    QWidget* headerDivider_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QMNimbrostAccountSection* accountSection_ = nullptr;
};
