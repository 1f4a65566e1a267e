#pragma once

// The server's console in the overview tab (placeholder until the section lands).

#include <QWidget>

#include "Models/QMProject.hpp"

class QLabel;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewConsoleSection : public QWidget {
    Q_OBJECT

public:
    QMOverviewConsoleSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QMOverviewState& state,
                             QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};

// The "Rebuild on Save" row of the Server section (placeholder until it lands).
class QMRebuildOnSaveRow : public QWidget {
    Q_OBJECT

public:
    QMRebuildOnSaveRow(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QMOverviewState& state,
                       QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};
