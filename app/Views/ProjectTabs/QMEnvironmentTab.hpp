#pragma once

// The project's environment, a tab of the project detail (placeholder until the tab lands).

#include <QWidget>

#include "Models/QMProject.hpp"

class QMAppViewModel;
class QMServerViewModel;

class QMEnvironmentTab : public QWidget {
    Q_OBJECT

public:
    QMEnvironmentTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};
