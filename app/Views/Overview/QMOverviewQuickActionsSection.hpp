#pragma once

// The "Quick Actions" section of a project's overview: five large icon buttons
// (open in the browser, the editor, a terminal or the file manager, and update
// the package dependencies), under them the progress of a running package
// update with "Cancel", and afterwards the success line or the failure text.
// The state is the server model's; the section reads it and hands actions on.

#include <QGroupBox>
#include <QPointer>

#include "Core/QMDate.hpp"
#include "Models/QMProject.hpp"
#include "Services/Launchers/QMWorkspace.hpp"

#include <functional>

class QLabel;
class QTimer;
class QToolButton;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewQuickActionsSection : public QGroupBox {
    Q_OBJECT

public:
    QMOverviewQuickActionsSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                                  QMOverviewState& state, QWidget* parent = nullptr);

    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // What the buttons start (the desktop's launchers by default).
    QMProjectLaunchers launchers = QMProjectLaunchers::desktop();
    // The clock of the progress block (tests give their own).
    std::function<QMDate()> now = [] { return qm::date::now(); };

    static constexpr const char* slowNote = "Large dependencies can take a minute\u2026";
    // Whole seconds from `start` to `at`, never negative.
    static long long elapsedSeconds(const QMDate& start, const QMDate& at);

    QToolButton* action(const QString& title) const;
    // Redraws now (the progress block also redraws every second).
    void refresh();

private:
    void follow();
    QToolButton* addAction(const QString& title, const QString& symbol);
    void openInBrowser();
    void updatePackages();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    std::vector<QToolButton*> actions_;
    QWidget* progress_ = nullptr;
    QLabel* progressStatus_ = nullptr;
    QLabel* progressElapsed_ = nullptr;
    QLabel* progressNote_ = nullptr;
    QTimer* ticker_ = nullptr;
    QWidget* success_ = nullptr;
    QLabel* successText_ = nullptr;
    QLabel* failure_ = nullptr;
};
