#pragma once

// The "Publish" section of a project's overview: for a project never
// published, "Publish to Nimbrost" with a note that publishing is optional;
// for a published one, where the site lives, when it was last deployed and how
// it deploys, with buttons to deploy again. A project of the hosting service's
// own platform cannot be published from here, and the section says why. While
// shown, the section asks the hosting service about the published site and
// reads the project's platform marker, writing both into the overview's state.
// The publish buttons only set the sheet's mode and ask the tab to show it.
//
// "Export as .zip" packs the project folder (without .git, .build, .DS_Store
// and .swiftpm) into an archive chosen in a save panel. The archive is written
// beside the destination under a temporary name and renamed over it only once
// complete, so a failed export keeps the file that was there.

// Qt first: moc reads the standard headers after it.
#include <QGroupBox>
#include <QPointer>

#include "Core/Async.hpp"
#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Hosting/Publish/QMPlatformMarker.hpp"


#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QFileDialog;
class QVBoxLayout;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewPublishSection : public QGroupBox {
    Q_OBJECT

public:
    QMOverviewPublishSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                             QMOverviewState& state, QWidget* parent = nullptr);
    void setProject(const QMProject& project);

    // Runs the save panel; a confirmed destination starts the export.
    void exportZip();
    // The export to a confirmed destination (what the panel's confirmation runs).
    void exportZip(const std::filesystem::path& destination);
    // The save panel's message: what the archive leaves out and whether the
    // project's .env (with its secrets) goes in.
    QString exportMessage() const;

    // Writes the zip of `projectDirectory` to `destination`: to a temporary
    // file beside it first, renamed over it only when complete. Blocks; throws
    // QMPackagingError (or a file-system error for the final rename).
    static void writeArchive(const std::filesystem::path& projectDirectory, const std::filesystem::path& destination,
                             const std::vector<std::string>& excludes);

    // The identity of the published-site lookup: subdomain, last deploy
    // (seconds since 1970) and whether the hosting key is empty, joined by "|".
    std::string publishedSiteKey() const;

    // What reads a project's platform marker off the GUI thread (the file
    // system by default); tests put a slow one in its place.
    using MarkerReader = std::function<std::optional<QMPlatformMarker>(const std::filesystem::path&)>;
    static void setMarkerReader(MarkerReader reader);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool isPublished() const;
    void rebuild();
    void addPublishedForm();
    void addUnpublishedForm();
    void addExportButton();
    void requestPublish(bool deployLatestCommit);
    void restartTasks(bool force);
    void startPublishedSiteLookup();
    void startMarkerRead();
    // A marker read still under way answers for nobody: the section was
    // bound to another project or folder, or hidden.
    void forgetMarkerRead();

    QMProject project_;
    QMAppViewModel& appVM_;
    QMOverviewState& state_;
    QVBoxLayout* column_ = nullptr;
    // What the rows of an unpublished project were made to show (empty when
    // they show a published one).
    QString madeFor_;
    bool shown_ = false;
    std::string siteKey_;
    std::filesystem::path markerKey_;
    std::uint64_t markerRun_ = 0;
    QMTask siteTask_;
    // The export panel while it is open (closed when another project is shown).
    QPointer<QWidget> exportPanel_;
};
