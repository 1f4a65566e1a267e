#pragma once

// Placeholder for the commit and revert controls of Package.resolved of the versions section.

#include <QWidget>

#include "Models/QMProject.hpp"

class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMResolvedCommitControls : public QWidget {
    Q_OBJECT

public:
    QMResolvedCommitControls(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QMOverviewState& state,
       QWidget* parent = nullptr);
    void setProject(const QMProject& project);

private:
    QMProject project_;
};
