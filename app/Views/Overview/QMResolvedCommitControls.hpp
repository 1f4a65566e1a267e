#pragma once

// The two controls at the end of the versions section that follow a package
// update: "Commit" for a Package.resolved with uncommitted changes (the server
// model proposes the message), and "Revert Packages…" with one entry per
// snapshot of Package.resolved (newest first), which puts that snapshot back
// and resolves again. Both only show the server model's state and call its
// operations.

// Qt first: moc reads the standard headers after it.
#include <QPointer>
#include <QWidget>

#include "Models/QMProject.hpp"
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"


class QVBoxLayout;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMResolvedCommitControls : public QWidget {
    Q_OBJECT

public:
    QMResolvedCommitControls(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                             QMOverviewState& state, QWidget* parent = nullptr);
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // The first non-empty line of a message; the whole message when it has none.
    static QString firstLine(const std::string& message);
    // "<abbreviated date, short time> — 1 package" / "— 12 packages".
    static QString snapshotTitle(const QMPackageSnapshot& snapshot);

    void commit();
    void revert(const QMPackageSnapshot& snapshot);

private:
    void follow();
    void rebuild();
    void addCommitControl();
    void addRevertControl();

    QMProject project_;
    QMAppViewModel& appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QVBoxLayout* column_ = nullptr;
};
