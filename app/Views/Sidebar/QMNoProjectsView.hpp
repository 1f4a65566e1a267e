#pragma once

// What the sidebar shows while there is no project: the mark, "No Projects",
// a line of advice, and the buttons to create a project or add one.

#include <QWidget>

#include <functional>

class QMNoProjectsView : public QWidget {
    Q_OBJECT
public:
    QMNoProjectsView(std::function<void()> newProject, std::function<void()> addExisting, QWidget* parent = nullptr);
};
