#pragma once

// The "Versions" section of a project's overview: the Swift toolchain the
// project builds with, the tools version of its manifest, the packages its
// Package.resolved pins (direct ones first, the transitive ones in a group)
// with the pending update of each, then the update-check row and the commit
// and revert controls. While on screen it loads all of this again whenever
// the project, its Swift version, the server's status or the last package
// update's success message changes.

#include <QGroupBox>
#include <QPointer>

#include "Core/Async.hpp"
#include "Models/QMProject.hpp"
#include "Protocol/Records/QMResolvedPackage.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"

#include <optional>
#include <vector>

class QLabel;
class QToolButton;
class QVBoxLayout;
class QMAppViewModel;
class QMOverviewState;
class QMPackageList;
struct QMPackageListRow;
class QMPackageUpdateCheckRow;
class QMResolvedCommitControls;
class QMServerViewModel;
class QMViewTask;

class QMOverviewVersionsSection : public QGroupBox {
    Q_OBJECT

public:
    static constexpr const char* notResolvedText =
        "Dependencies haven\u2019t been resolved yet. Start the server or use Update Packages to resolve them.";
    static constexpr const char* updateHint =
        "Only updates your Package.swift already allows. A new major version outside its range is a manifest edit, "
        "not an update.";

    QMOverviewVersionsSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                              QMOverviewState& state, QWidget* parent = nullptr);
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // "<pinned> (pinned)", "<system> (system default)" or "System default".
    QString swiftToolchainLabel() const;
    // The direct packages, "vapor" first.
    std::vector<QMResolvedPackage> directPackages() const;
    // The pending update of a package in the latest check.
    std::optional<QMAvailableUpdate> update(const QMResolvedPackage& package) const;
    // "<PROJECT UUID>|<Swift version>|<server status>|<update success message>".
    QString versionsRefreshKey() const;
    // Reads the versions, the pinned and the system Swift versions, the
    // package snapshots and the uncommitted Package.resolved state.
    qm::async<void> loadVersions();
    const QMViewTask& loading() const { return *loading_; }

    // The lists of the direct and of the transitive packages.
    const QMPackageList& directList() const { return *directList_; }
    const QMPackageList& transitiveList() const { return *transitiveList_; }

private:
    void follow();
    void rebuild();
    // A package's row: its label, and the version a pending update moves it to.
    static QMPackageListRow packageRow(const QMResolvedPackage& package, const std::optional<std::string>& to);

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QMOverviewState& state_;
    QVBoxLayout* rows_ = nullptr;
    // What the rows above the lists were made to show.
    QString topMadeFor_;
    QMPackageList* directList_ = nullptr;
    QWidget* transitiveGroup_ = nullptr;
    QToolButton* transitiveToggle_ = nullptr;
    QLabel* transitiveCount_ = nullptr;
    QMPackageList* transitiveList_ = nullptr;
    QWidget* resolvedPart_ = nullptr;
    QMPackageUpdateCheckRow* updateCheckRow_ = nullptr;
    QLabel* failure_ = nullptr;
    QLabel* hint_ = nullptr;
    QMResolvedCommitControls* commitControls_ = nullptr;
    QMViewTask* loading_ = nullptr;
};
