#pragma once

// The project's database in the overview tab (placeholder until the section lands).

#include "Models/QMProject.hpp"

#include <QWidget>

class QLabel;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewDatabaseSection : public QWidget {
    Q_OBJECT

public:
    QMOverviewDatabaseSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QMOverviewState& state,
                              QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};
