#pragma once

// The sheet "Project Settings" of one project: its name (which renames the
// project folder), port, the Swift toolchain it builds with, how its server is
// launched (build configuration, Vapor environment, extra arguments), whether
// it starts at login, and its folder (with "Locate…" while the folder is
// missing). The sheet edits a copy of the settings; Save renames first when
// the name changed (a failed rename stores nothing and keeps the sheet open
// with the error), then stores the rest through the application state and
// closes. A running server is renamed with its project; the other settings
// apply at its next start. A save goes on when the sheet is closed meanwhile.

// Qt first: moc reads the standard headers after it.
#include <QDialog>

#include "Core/Async.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServerLaunchOptions.hpp"
#include "Models/QMToolchain.hpp"
#include "Services/Async/QMTask.hpp"

#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QMAppViewModel;

class QMProjectSettingsSheet : public QDialog {
    Q_OBJECT
public:
    // Makes the sheet for the project as it is now, opens it window-modal and
    // answers it (deleted on close). The toolchain scan starts at once.
    static QDialog* present(QWidget* parent, QMAppViewModel& appVM, const QMProject& project);

    QMProjectSettingsSheet(QMAppViewModel& appVM, QMProject project, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* portField() const { return port_; }
    QComboBox* versionPicker() const { return version_; }
    QComboBox* buildPicker() const { return build_; }
    QLineEdit* environmentField() const { return environment_; }
    QLineEdit* argumentsField() const { return arguments_; }
    QCheckBox* runAtLoginToggle() const { return runAtLogin_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    // The toolchains the picker offers (the scan's answer).
    void setToolchains(std::vector<QMToolchain> toolchains);
    // Scans for toolchains on the application's kit thread.
    void scanToolchains();

    // ---- What the sheet derives from its fields
    std::string trimmedName() const;
    std::optional<std::int64_t> portValue() const;
    bool nameInUse() const;
    bool portInUse() const;
    std::optional<std::string> nameProblem() const;
    const std::optional<std::string>& swiftVersion() const { return swiftVersion_; }
    QMServerLaunchOptions editedLaunchOptions() const;
    bool hasChanges() const;
    QString systemDefaultLabel() const;
    bool canSave() const;

    bool isSaving() const { return saving_; }
    const std::optional<std::string>& errorMessage() const { return error_; }
    // What Save does; nothing while Save is disabled.
    void save();
    // Shows a failed save's text without saving (pictures of the sheet).
    void showError(std::string text);

private:
    struct Edits;
    static qm::async<void> store(QPointer<QMProjectSettingsSheet> sheet, QPointer<QMAppViewModel> appVM,
                                 QMProject opened, Edits edits);
    void build();
    void fillVersionPicker();
    void refresh();

    QPointer<QMAppViewModel> appVM_;
    QMProject project_;
    std::optional<std::string> swiftVersion_;
    std::vector<QMToolchain> toolchains_;
    bool saving_ = false;
    bool closed_ = false;
    std::optional<std::string> error_;
    QMTask scan_;

    QLineEdit* name_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLabel* portError_ = nullptr;
    QLabel* nameWarning_ = nullptr;
    QLabel* nameRule_ = nullptr;
    QLabel* portWarning_ = nullptr;
    QComboBox* version_ = nullptr;
    QComboBox* build_ = nullptr;
    QLabel* buildCaption_ = nullptr;
    QLineEdit* environment_ = nullptr;
    QLineEdit* arguments_ = nullptr;
    QCheckBox* runAtLogin_ = nullptr;
    QWidget* missingRow_ = nullptr;
    QLabel* errorText_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};
