#pragma once

// One database record as a list row: the engine's symbol, the name and
// engine, a status badge, a start or stop control and an actions menu, and
// under them the masked connection URL, the engine's data folder and the
// last error. The actions reveal the data folder, copy the connection URL or
// a console command, open a console in a terminal, browse the tables, edit
// the credentials, back up or restore, unlink the database from its project
// and delete it (or, when its engine is gone, forget it).
//
// The row keeps only what it shows; every change goes through the database
// model and the application state. It follows the record of its id in the
// application state by itself.

#include <QWidget>

#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QToolButton;
class QDialog;
class QMAppViewModel;

class QMDatabaseRow : public QWidget {
    Q_OBJECT

public:
    // A "Link" button beside the badge: its help text names `label`.
    struct LinkAction {
        QString label;
        std::function<void()> perform;
    };

    QMDatabaseRow(QMDatabase database, QMAppViewModel& appVM, QWidget* parent = nullptr, bool showActions = true,
                  std::optional<LinkAction> linkAction = std::nullopt);
    ~QMDatabaseRow() override;

    const QMDatabase& database() const { return database_; }
    // Shows another state of the record.
    void setDatabase(QMDatabase database);
    // The row stops looking for its record in the application state at each
    // change of it: whoever holds the row hands it its record instead.
    void stopFollowingRecord();

    // ---- What the row derives from its record
    static QString iconForType(QMDatabaseType type);
    static QString statusText(QMDatabaseStatus status);
    // The first project, in list order, that links the record as its database.
    std::optional<QMProject> linkedProject() const;

    // What "Delete Database" asks, given whether the engine is missing.
    struct DeleteQuestion {
        enum Kind { deleteDatabase, forget };
        Kind kind = deleteDatabase;
        QString title;
        QString message;
        QString action;
        // For SQLite: the file with links and ".." resolved.
        std::optional<std::filesystem::path> sqliteFile;
    };
    // A SQLite file is deleted only inside the project folder (when a
    // project links the record) or the state folder's SQLite folder; any
    // other file is only forgotten.
    static DeleteQuestion deleteQuestion(const QMDatabase& database, bool engineMissing,
                                         const std::optional<std::filesystem::path>& projectDirectory);

    // ---- The row's actions (the controls and the menu call these)
    void start();
    void stop();
    void openConsole();
    void copyConsoleCommand();
    void requestDelete();
    void editCredentials();

    // Whether the row has something open for its record (its menu, a
    // question, a sheet) or holds the keyboard focus: a list that reuses
    // rows for other records leaves such a row with its record.
    bool isEngaged() const;

    QMenu* actionsMenu() const { return menu_; }
    QMessageBox* deleteConfirmation() const;
    QDialog* credentialsSheet() const;

Q_SIGNALS:
    // The console command went to the clipboard.
    void consoleCommandCopied(const QString& command);
    // A console was handed to the terminal (its script, when written).
    void consoleOpened(const QString& script);

private:
    void build();
    void update();
    void buildMenu();
    void showDeleteConfirmation(bool engineMissing);
    void deleteDatabase(const DeleteQuestion& question);
    void saveCredentials(const QString& username, const QString& password);
    std::optional<std::filesystem::path> projectDirectory() const;

    QMDatabase database_;
    // The record as the row shows it now; none before the first showing.
    std::optional<QMDatabase> shown_;
    QMetaObject::Connection following_;
    QMAppViewModel& appVM_;
    bool showActions_;
    std::optional<LinkAction> linkAction_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QLabel* icon_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* engine_ = nullptr;
    QLabel* badge_ = nullptr;
    QPushButton* link_ = nullptr;
    QToolButton* control_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QToolButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
    QString menuKey_;
    QLabel* connection_ = nullptr;
    QLabel* noPassword_ = nullptr;  // a Redis record without a password says so
    QLabel* folder_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* errorLine_ = nullptr;  // the symbol and the error
    QPointer<QMessageBox> deleteBox_;
    QPointer<QDialog> credentials_;
};
