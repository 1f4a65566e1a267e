#pragma once

// The project's versions in the overview tab (placeholder until the section lands).

#include <QWidget>

#include "Models/QMProject.hpp"

class QLabel;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewVersionsSection : public QWidget {
    Q_OBJECT

public:
    QMOverviewVersionsSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QMOverviewState& state,
                              QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};
