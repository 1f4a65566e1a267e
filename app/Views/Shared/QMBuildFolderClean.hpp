#pragma once

// Build-folder cleaning shared by the project views and the Services page:
// the request awaiting confirmation, the texts of a project's build-folder
// value, the per-project clean menu, and the confirmation that runs a clean.
//
// Placeholder: the full form of these types lands with the project overview's
// build-folder row; until then the menu offers nothing and the confirmation
// does nothing.

#include "Core/QMUUID.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServerStatus.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"

#include <QToolButton>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QMAppViewModel;
class QWidget;

// One build-folder clean awaiting confirmation.
struct QMBuildFolderCleanRequest {
    QMUUID id = QMUUID::random();
    std::vector<QMProject> projects;
    QMBuildFolder::Depth depth = QMBuildFolder::Depth::clean;
    bool stoppingServers = false;
    std::int64_t leftRunning = 0;
    bool announcesSuccess = false;
};

struct QMBuildFolderText {
    // "Cleaning…", "Building…", "Measuring…", the size, or "Not built".
    static std::string usageLabel(const std::optional<QMBuildFolder::Usage>& usage, bool cleaning,
                                  QMServerStatus serverStatus);
    // "<size> compiled output · <size> downloaded dependencies".
    static std::string breakdown(const QMBuildFolder::Usage& usage);
    // A byte count in file style.
    static std::string size(std::int64_t bytes);
};

// The clean menu of one project: "Clean…" and "Reset Package…".
class QMBuildFolderCleanMenu : public QToolButton {
public:
    QMBuildFolderCleanMenu(QMAppViewModel& appVM, const QMProject& project, QWidget* parent = nullptr);
};

struct QMBuildFolderClean {
    // Asks to confirm the request, cleans, and reports the outcome.
    static void confirm(QWidget* parent, QMAppViewModel& appVM, QMBuildFolderCleanRequest request);
};
