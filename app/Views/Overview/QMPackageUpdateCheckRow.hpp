#pragma once

// Placeholder for the package update check row and its update actions of the versions section.

#include <QWidget>

#include "Models/QMProject.hpp"

class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMPackageUpdateCheckRow : public QWidget {
    Q_OBJECT

public:
    QMPackageUpdateCheckRow(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QMOverviewState& state,
       QWidget* parent = nullptr);
    void setProject(const QMProject& project);

private:
    QMProject project_;
};
