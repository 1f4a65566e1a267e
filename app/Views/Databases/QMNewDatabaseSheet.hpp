#pragma once

// The sheet in which the developer creates a local database (PostgreSQL,
// MySQL, SQLite or Redis), either on its own or linked to a project as its
// database or its Redis store. An engine that is not installed yet is
// installed from the engine catalogue first. With an owner of the services
// (the daemon, or the services run in this process) the sheet sends one
// command and lets the owner do the work; without one it builds the record and
// provisions it through the database model. A failed provisioning leaves
// nothing behind: no record, and no project linked to it.
//
// A window-modal dialog, deleted when closed. It closes itself on success;
// on failure it stays open with the entered values and one error line.

#include "Core/Async.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"

#include <QDialog>
#include <QPointer>

#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QMAppViewModel;
class QMDatabaseViewModel;

class QMNewDatabaseSheet : public QDialog {
    Q_OBJECT

public:
    QMNewDatabaseSheet(QMAppViewModel& appVM, std::optional<QMProject> project, bool linksToProject,
                       QWidget* parent = nullptr);

    // Opens a fresh sheet over `parent`. Without a project the database is
    // always created on its own.
    static QMNewDatabaseSheet* present(QWidget* parent, QMAppViewModel& appVM, std::optional<QMProject> project,
                                       bool linksToProject);

    // The default user name of PostgreSQL and MySQL databases.
    static constexpr const char* defaultUsername = "quillmere";

    // ---- Values derived from the fields
    // The typed name (or the engine's display name when empty), lower-cased,
    // each character other than a-z and 0-9 replaced by "_".
    static std::string standaloneName(const std::string& typed, QMDatabaseType type);
    std::string standaloneDBName() const;
    std::string linkedDBName() const;
    std::optional<std::string> resolvedUsername() const;
    std::optional<std::string> resolvedPassword() const;
    bool pendingDBExists() const;
    bool supportsCredentials() const;

    QMDatabaseType type() const;
    bool linksToProject() const;
    bool isAdding() const { return isAdding_; }
    const std::optional<std::string>& addError() const { return addError_; }
    const std::optional<std::string>& addStatus() const { return addStatus_; }

    // Starts the creation, as the Add button does.
    void add();

public Q_SLOTS:
    void reject() override;

private:
    struct Request;
    static qm::async<void> performAdd(QPointer<QMNewDatabaseSheet> self, QMAppViewModel* appVM, QMDatabaseType type);
    static qm::async<void> provisionLinked(QMAppViewModel* appVM, QPointer<QMDatabaseViewModel> dbVM, QMDatabase record,
                                           QMProject project);
    Request request() const;
    void build();
    void update();
    void finish(std::optional<std::string> error);

    QMAppViewModel& appVM_;
    std::optional<QMProject> project_;
    bool isAdding_ = false;
    std::optional<std::string> addError_;
    std::optional<std::string> addStatus_;

    QFormLayout* form_ = nullptr;
    QComboBox* type_ = nullptr;
    QCheckBox* link_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* derivedName_ = nullptr;
    QLabel* derivedCaption_ = nullptr;
    QLabel* duplicate_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* add_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
};
