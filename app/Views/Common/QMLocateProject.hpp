#pragma once

// The folder panel through which the developer points a project whose folder
// has gone missing to its new place. The panel is shown window-modal without
// blocking the event loop; the relocation runs in a task of its own.

#include "Models/QMProject.hpp"

#include <QString>

#include <filesystem>
#include <functional>

class QFileDialog;
class QMAppViewModel;
class QWidget;

namespace QMLocateProject {

QString title(const QMProject& project);
QString message(const QMProject& project);
// The parent of the recorded folder when it exists, else `defaultFolder`
// (none: the projects folder).
std::filesystem::path startingFolder(const QMProject& project, const std::filesystem::path& defaultFolder);

// Opens the panel with the explanation above its rows; returns it (it
// deletes itself when closed). `completion` runs after a successful relocation; a failure shows "Couldn't locate <name>".
QFileDialog* run(const QMProject& project, QMAppViewModel& appVM, std::function<void()> completion = {},
                 const std::filesystem::path& defaultFolder = {}, QWidget* parent = nullptr);

}  // namespace QMLocateProject
