#pragma once

// The sheet in which the developer creates a local database.
//
// Placeholder: the full sheet lands with the databases tab; until then it is
// an empty window-modal dialog.

// A standard header first: moc reads the library headers these pull in.
#include <optional>

#include "Models/QMProject.hpp"

#include <QDialog>

#include <optional>

class QMAppViewModel;

class QMNewDatabaseSheet : public QDialog {
    Q_OBJECT
public:
    QMNewDatabaseSheet(QMAppViewModel& appVM, std::optional<QMProject> project, bool linksToProject,
                       QWidget* parent = nullptr);

    // Opens a fresh sheet over `parent`, deleted when it closes.
    static QMNewDatabaseSheet* present(QWidget* parent, QMAppViewModel& appVM, std::optional<QMProject> project,
                                       bool linksToProject);
};
