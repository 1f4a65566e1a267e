#pragma once

// The project's routes, a tab of the project detail (placeholder until the tab lands).

#include <QWidget>

#include "Models/QMProject.hpp"

class QMAppViewModel;
class QMServerViewModel;

class QMRoutesTab : public QWidget {
    Q_OBJECT

public:
    QMRoutesTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QWidget* parent = nullptr);

    void setProject(const QMProject& project);

private:
    QMProject project_;
};
