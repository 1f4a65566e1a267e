#pragma once

// The two rows of the versions section that tell whether the project's
// package dependencies have updates within the ranges its manifest allows:
// the status row (the pending updates in a disclosure group, "Everything up
// to date", or "Not checked yet") and the action row with the progress of a
// check or an update, "Check for Updates" and "Update Packages". The check and
// the update are the server model's; their results live in the application
// state.

// Qt first: moc reads the standard headers after it.
#include <QPointer>
#include <QWidget>

#include "Models/QMProject.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"


#include <optional>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QMAppViewModel;
class QMOverviewState;
struct QMPackageListRow;
class QMServerViewModel;

class QMPackageUpdateCheckRow : public QWidget {
    Q_OBJECT

public:
    QMPackageUpdateCheckRow(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                            QMOverviewState& state, QWidget* parent = nullptr);
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // True while the server starts or builds: no check may start then.
    bool checkBlockedByBuild() const;
    // "1 update available", "3 updates available".
    static QString updatesAvailableText(std::size_t count);
    // The texts that describe one pending update, left to right.
    static QStringList pendingUpdateTexts(const QMAvailableUpdate& update);
    // The row of one pending update in the list: its name and those texts.
    static QMPackageListRow pendingUpdateRow(const QMAvailableUpdate& update);

    void checkForUpdates();
    void updatePackages();

private:
    std::optional<QMUpdateCheck> check() const;
    void follow();
    void rebuild();
    QWidget* statusRow();
    QWidget* actionRow();

    QMProject project_;
    QMAppViewModel& appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QMOverviewState& state_;
    QVBoxLayout* column_ = nullptr;
};
