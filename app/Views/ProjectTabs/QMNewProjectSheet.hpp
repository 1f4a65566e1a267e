#pragma once

// The sheet "New Vapor Project": the developer names a new project, picks the
// folder it is made in, and chooses what it starts with (a database of one
// engine and a Redis store, a .test domain with or without HTTPS, a git
// repository, friendly error pages). While the developer types, it shows
// whether the name or the folder is taken, which engines are installed or will
// be, and the address the project will answer at.
//
// Create installs the missing engines, then makes the project: through the
// owner of the services when there is one (the daemon, or the services run in
// this process: the commands createProject, provisionDatabase and addDomain),
// else with the sheet's own scaffold, adding the project, provisioning its
// databases and storing its domain itself. One status line names the step;
// a failure shows its text in red and keeps the sheet open with its choices;
// success closes it. The name and the domain's host name are checked before
// anything is made. The run goes on when the sheet is closed meanwhile.

// Qt first: moc reads the standard headers after it.
#include <QDialog>

#include "Core/Async.hpp"
#include "Core/QMPreferenceStore.hpp"
#include "Models/QMDatabaseType.hpp"

#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class QMAppViewModel;
class QMServiceViewModel;

class QMNewProjectSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* defaultPortKey = "qm.defaultPort";
    static constexpr const char* defaultDatabaseTypeKey = "qm.defaultDatabaseType";
    static constexpr const char* lastProjectDirectoryKey = "QMLastProjectDirectory";

    // Makes the sheet over the shared settings store and the application's
    // engine model, opens it window-modal and answers it (deleted on close).
    static QDialog* present(QWidget* parent, QMAppViewModel& appVM);

    // `engines` may be none: every engine then counts as installed and none is
    // installed on the way.
    QMNewProjectSheet(QMAppViewModel& appVM, QMServiceViewModel* engines, QMPreferenceStore& settings,
                      QWidget* parent = nullptr);

    // ---- The choices
    QLineEdit* nameField() const { return name_; }
    QCheckBox* provisionDatabaseToggle() const { return provision_; }
    QCheckBox* redisToggle() const { return redis_; }
    QCheckBox* domainToggle() const { return domain_; }
    QCheckBox* sslToggle() const { return ssl_; }
    QCheckBox* gitToggle() const { return git_; }
    QCheckBox* errorPagesToggle() const { return errorPages_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }
    QMDatabaseType selectedDatabaseType() const { return selectedType_; }
    void setSelectedDatabaseType(QMDatabaseType type);
    const std::optional<std::filesystem::path>& parentDirectory() const { return parentDirectory_; }
    void setParentDirectory(std::optional<std::filesystem::path> folder);

    // ---- What the sheet derives from them
    std::string trimmedName() const;
    bool nameInUse() const;
    bool targetFolderExists() const;
    std::optional<std::string> nameProblem() const;
    QString resolvedPath() const;
    std::string domainHostname() const;
    // With Pretty Domain ticked, the project that already has the address's
    // name (a .test name belongs to one project), or none.
    std::optional<std::string> domainOwner() const;
    std::int64_t defaultPort() const;
    bool canCreate() const;

    static std::string domainHostname(const QString& projectName);
    static std::int64_t defaultPort(const std::optional<std::string>& stored);
    static QString domainSetupNote(bool testRoutingEnabled, bool sslEnabled);
    static std::string domainTakenText(const std::string& hostname, const std::string& owner);

    // ---- The run
    bool isCreating() const { return creating_; }
    const std::optional<std::string>& statusMessage() const { return status_; }
    const std::optional<std::string>& errorMessage() const { return error_; }
    // Starts the creation (what Create does); nothing while it cannot.
    void create();
    // Shows a run in the given state without running one (pictures of the sheet).
    void showRun(bool creating, std::optional<std::string> status, std::optional<std::string> error);
    // Opens the folder panel (window-modal; it deletes itself when closed).
    QWidget* chooseDirectory();

Q_SIGNALS:
    // The status line changed (none at the end of a run).
    void statusMessageChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Choices;
    static qm::async<void> run(QPointer<QMNewProjectSheet> sheet, QPointer<QMAppViewModel> appVM,
                               QPointer<QMServiceViewModel> engines, Choices choices);
    static qm::async<std::optional<std::string>> installService(QPointer<QMNewProjectSheet> sheet,
                                                                QPointer<QMServiceViewModel> engines,
                                                                QMDatabaseType type);
    static qm::async<void> createThroughOwner(QPointer<QMNewProjectSheet> sheet, QPointer<QMAppViewModel> appVM,
                                              const Choices& choices);
    static qm::async<void> createHere(QPointer<QMNewProjectSheet> sheet, QPointer<QMAppViewModel> appVM,
                                      const Choices& choices);
    static void report(const QPointer<QMNewProjectSheet>& sheet, std::optional<std::string> status);

    void build();
    QWidget* section();
    struct StatusLine {
        QWidget* row = nullptr;
        QLabel* symbol = nullptr;
        QLabel* text = nullptr;
        QLabel* size = nullptr;
    };
    StatusLine makeStatusLine(const QString& objectName, QWidget* parent);
    void showServiceStatus(StatusLine& line, QMDatabaseType type, bool installed);
    void refresh();
    void elideLocation();
    void setStatus(std::optional<std::string> text);
    void finish(std::optional<std::string> error);

    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServiceViewModel> engines_;
    QMPreferenceStore& settings_;
    std::optional<std::filesystem::path> parentDirectory_;
    QMDatabaseType selectedType_ = QMDatabaseType::postgresql;
    bool creating_ = false;
    std::optional<std::string> status_;
    std::optional<std::string> error_;
    bool building_ = true;

    QWidget* content_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* nameWarning_ = nullptr;
    QLabel* nameRule_ = nullptr;
    QLabel* location_ = nullptr;
    QLabel* folderWarning_ = nullptr;
    QCheckBox* provision_ = nullptr;
    QWidget* databaseRows_ = nullptr;
    QAbstractButton* engineButtons_[3] = {};
    StatusLine engineStatus_;
    QCheckBox* redis_ = nullptr;
    StatusLine redisStatus_;
    QLabel* redisCaption_ = nullptr;
    QCheckBox* domain_ = nullptr;
    QWidget* domainRows_ = nullptr;
    QLabel* address_ = nullptr;
    QLabel* domainWarning_ = nullptr;
    QCheckBox* ssl_ = nullptr;
    QLabel* noteIcon_ = nullptr;
    QLabel* note_ = nullptr;
    QCheckBox* git_ = nullptr;
    QLabel* gitCaption_ = nullptr;
    QCheckBox* errorPages_ = nullptr;
    QLabel* errorPagesCaption_ = nullptr;
    QWidget* statusRow_ = nullptr;
    QLabel* statusText_ = nullptr;
    QLabel* errorText_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* create_ = nullptr;
};
