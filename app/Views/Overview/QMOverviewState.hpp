/*
 * Holds the values the overview's sections share, each as a private member with a getter, a setter
 * and a change signal. The setters hand member, new value and signal to qm::assignProperty, while
 * reset() writes the members directly and raises the generation number. Work that may outlast a
 * switch of project can note generation() at its start and compare it before writing an answer.
 * The setters make no such check themselves, so the comparison is up to the caller.
 */
#pragma once

// The view state an overview tab keeps for all of its sections. The tab owns
// one of these; each section widget reads and writes the members it works with
// and follows the change signals of the others. Nothing here is stored, and
// equal writes are silent.

#include "Services/Hosting/Publish/QMPlatformMarker.hpp"
#include "Services/Hosting/Publish/QMPublishedSite.hpp"
#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "ViewModels/QMProperty.hpp"
#include "Views/Publish/QMPublishSheet.hpp"

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

class QMOverviewState : public QObject {
    Q_OBJECT

public:
    explicit QMOverviewState(QObject* parent = nullptr) : QObject(parent) {}

    // The getters return references into this object, so a value held by reference changes with
    // the next setter call or reset(); copy it to keep it across either.
    const bool& showProjectSettings() const { return showProjectSettings_; }
    // Each setter has to name its own member and its own signal; the compiler would not notice the
    // signal of another property here, as they all have the same signature.
    void setShowProjectSettings(bool value) { qm::assignProperty(this, showProjectSettings_, std::move(value), &QMOverviewState::showProjectSettingsChanged); }
    const bool& consoleExpanded() const { return consoleExpanded_; }
    void setConsoleExpanded(bool value) { qm::assignProperty(this, consoleExpanded_, std::move(value), &QMOverviewState::consoleExpandedChanged); }
    const bool& showPublish() const { return showPublish_; }
    void setShowPublish(bool value) { qm::assignProperty(this, showPublish_, std::move(value), &QMOverviewState::showPublishChanged); }
    // Set the mode before calling setShowPublish(true): a directly connected listener runs inside
    // that call and would otherwise read the previous mode.
    const QMPublishSheet::Mode& publishSheetMode() const { return publishSheetMode_; }
    void setPublishSheetMode(QMPublishSheet::Mode value) { qm::assignProperty(this, publishSheetMode_, std::move(value), &QMOverviewState::publishSheetModeChanged); }
    // Empty both before anything is written and after reset(), so an empty value alone does not
    // tell "not read yet" from "no marker".
    const std::optional<QMPlatformMarker>& platformMarker() const { return platformMarker_; }
    void setPlatformMarker(std::optional<QMPlatformMarker> value) { qm::assignProperty(this, platformMarker_, std::move(value), &QMOverviewState::platformMarkerChanged); }
    const std::optional<QMPublishedSite>& publishedSite() const { return publishedSite_; }
    void setPublishedSite(std::optional<QMPublishedSite> value) { qm::assignProperty(this, publishedSite_, std::move(value), &QMOverviewState::publishedSiteChanged); }
    const bool& exporting() const { return exporting_; }
    void setExporting(bool value) { qm::assignProperty(this, exporting_, std::move(value), &QMOverviewState::exportingChanged); }
    // Independent of exporting(): neither setter touches the other's value, so whoever starts an
    // export has to clear an earlier error itself.
    const std::optional<QString>& exportError() const { return exportError_; }
    void setExportError(std::optional<QString> value) { qm::assignProperty(this, exportError_, std::move(value), &QMOverviewState::exportErrorChanged); }
    const QMProjectVersions& versions() const { return versions_; }
    void setVersions(QMProjectVersions value) { qm::assignProperty(this, versions_, std::move(value), &QMOverviewState::versionsChanged); }
    // The one value that reset() leaves alone, so it need not be found again for the next project.
    const std::optional<QString>& systemSwiftVersion() const { return systemSwiftVersion_; }
    void setSystemSwiftVersion(std::optional<QString> value) { qm::assignProperty(this, systemSwiftVersion_, std::move(value), &QMOverviewState::systemSwiftVersionChanged); }
    const std::optional<QString>& pinnedSwiftVersion() const { return pinnedSwiftVersion_; }
    void setPinnedSwiftVersion(std::optional<QString> value) { qm::assignProperty(this, pinnedSwiftVersion_, std::move(value), &QMOverviewState::pinnedSwiftVersionChanged); }
    const bool& allPackagesExpanded() const { return allPackagesExpanded_; }
    void setAllPackagesExpanded(bool value) { qm::assignProperty(this, allPackagesExpanded_, std::move(value), &QMOverviewState::allPackagesExpandedChanged); }
    const bool& pendingUpdatesExpanded() const { return pendingUpdatesExpanded_; }
    void setPendingUpdatesExpanded(bool value) { qm::assignProperty(this, pendingUpdatesExpanded_, std::move(value), &QMOverviewState::pendingUpdatesExpandedChanged); }
    const bool& confirmingRevert() const { return confirmingRevert_; }
    void setConfirmingRevert(bool value) { qm::assignProperty(this, confirmingRevert_, std::move(value), &QMOverviewState::confirmingRevertChanged); }

    // Another project is shown: everything goes back to how it starts, but for
    // the system's toolchain (not the project's). Silent: the sections read
    // the state again as they are bound to the project. Answers from work
    // begun before (generation()) are then dropped.
    void reset() {
        // The members are written directly because a setter could run listeners while some members
        // still belong to the former project. A new member that depends on the project needs a
        // line here too, or its value carries over to the next one.
        showProjectSettings_ = false;
        consoleExpanded_ = false;
        showPublish_ = false;
        publishSheetMode_ = QMPublishSheet::Mode::publish();
        platformMarker_.reset();
        publishedSite_.reset();
        exporting_ = false;
        exportError_.reset();
        versions_ = QMProjectVersions::empty();
        pinnedSwiftVersion_.reset();
        allPackagesExpanded_ = false;
        pendingUpdatesExpanded_ = false;
        confirmingRevert_ = false;
        // Work that noted generation 3 before this call finds 4 afterwards and can tell that its
        // answer belongs to the former project.
        ++generation_;
    }
    // Compare for equality with the number noted earlier. It is a plain integer without a lock, so
    // read it on the thread that calls reset().
    std::uint64_t generation() const { return generation_; }

Q_SIGNALS:
    // The signals carry no value; a listener reads the matching getter, which gives the state at
    // that moment and not necessarily the one that caused the signal.
    void showProjectSettingsChanged();
    void consoleExpandedChanged();
    void showPublishChanged();
    void publishSheetModeChanged();
    void platformMarkerChanged();
    void publishedSiteChanged();
    void exportingChanged();
    void exportErrorChanged();
    void versionsChanged();
    void systemSwiftVersionChanged();
    void pinnedSwiftVersionChanged();
    void allPackagesExpandedChanged();
    void pendingUpdatesExpandedChanged();
    void confirmingRevertChanged();

private:
    // These starting values are repeated in reset(), apart from the system's Swift version and the
    // generation; change both places together, or a reset state will differ from a new one.
    bool showProjectSettings_ = false;
    bool consoleExpanded_ = false;
    bool showPublish_ = false;
    QMPublishSheet::Mode publishSheetMode_ = QMPublishSheet::Mode::publish();
    std::optional<QMPlatformMarker> platformMarker_ = std::nullopt;
    std::optional<QMPublishedSite> publishedSite_ = std::nullopt;
    bool exporting_ = false;
    std::optional<QString> exportError_ = std::nullopt;
    QMProjectVersions versions_ = QMProjectVersions::empty();
    std::optional<QString> systemSwiftVersion_ = std::nullopt;
    std::optional<QString> pinnedSwiftVersion_ = std::nullopt;
    bool allPackagesExpanded_ = false;
    bool pendingUpdatesExpanded_ = false;
    bool confirmingRevert_ = false;
    std::uint64_t generation_ = 0;
};
