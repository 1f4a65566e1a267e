#pragma once

// The project's details in the overview tab (placeholder until the section lands).

#include <QWidget>

#include "Models/QMProject.hpp"

class QLabel;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewProjectInfoSection : public QWidget {
    Q_OBJECT

public:
    QMOverviewProjectInfoSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QMOverviewState& state,
                                 QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};
