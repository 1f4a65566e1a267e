#pragma once

// A project's settings, in a window-modal sheet (placeholder until the sheet
// lands).

#include <QDialog>

#include "Models/QMProject.hpp"

class QMAppViewModel;

class QMProjectSettingsSheet : public QDialog {
    Q_OBJECT

public:
    // Opens the sheet over `parent`, deleted when it closes.
    static QDialog* present(QWidget* parent, QMAppViewModel& appVM, const QMProject& project);

    QMProjectSettingsSheet(QMAppViewModel& appVM, const QMProject& project, QWidget* parent = nullptr);
};
