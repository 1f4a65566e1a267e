#pragma once

// The project's request log, a tab of the project detail (placeholder until the tab lands).

#include <QWidget>

#include "Models/QMProject.hpp"

class QMAppViewModel;
class QMServerViewModel;

class QMLogsTab : public QWidget {
    Q_OBJECT

public:
    QMLogsTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};
