#pragma once

// Renames one project: its folder on disk and the package name in its
// Package.swift. The typed name is checked at every keystroke (it must be new,
// one plain folder name, unused by other projects and by items beside the
// folder); a failed rename shows its message in red and keeps the text. The
// rename runs on after Cancel; its failure then becomes a notice.

// Qt first: moc reads the standard headers after it.
#include <QDialog>

#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"
#include "Views/Sidebar/QMSheet.hpp"

#include <QPointer>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QMAppViewModel;

class QMRenameProjectSheet : public QMSheet {
    Q_OBJECT
public:
    QMRenameProjectSheet(QMProject project, QMAppViewModel& appVM, QWidget* parent = nullptr);

    // Where the running rename is kept, so that it outlives the sheet (the
    // sidebar); the sheet keeps it itself when none is given.
    void setTaskKeeper(std::function<void(QMTask)> keeper) { keepTask_ = std::move(keeper); }

    QLineEdit* nameField() const { return name_; }
    QLabel* warning() const { return warning_; }
    QLabel* error() const { return error_; }
    bool isRenaming() const { return renaming_; }

    // The typed name without the spaces and tabs around it (line breaks stay).
    static std::string trimmed(const std::string& name);
    // The warning the typed name earns; none when it may be used (or is unchanged).
    std::optional<std::string> warningText() const;
    bool canRename() const;
    void rename();

private:
    void refresh();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QLineEdit* name_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* error_ = nullptr;
    bool renaming_ = false;
    std::function<void(QMTask)> keepTask_;
    QMTask ownTask_;
};
