#pragma once

// The project's commands in the overview tab (placeholder until the section lands).

#include <QWidget>

#include "Models/QMProject.hpp"

class QLabel;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewCommandsSection : public QWidget {
    Q_OBJECT

public:
    QMOverviewCommandsSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QMOverviewState& state,
                              QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};
