#pragma once

// The "Commands" section of a project's overview: the commands the project's
// executable lists in its help, each with "Run"; Fluent's migrate in a row of
// its own with "Run Migrations" and a confirmed "Revert Last Batch…"; and the
// outcome of the last run with its output. Reading and running are the server
// model's; the section shows its state and starts them.

#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>

#include "Core/QMDate.hpp"
#include "Models/QMProject.hpp"

#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewCommandsSection : public QGroupBox {
    Q_OBJECT

public:
    static constexpr const char* introText =
        "Read the commands this project registers \u2014 migrations, queue workers, and any of your own.";
    static constexpr const char* progressText = "Asking the app what it can do\u2026";
    static constexpr const char* firstReadNote = "The first read compiles the project, so this can take a while.";
    static constexpr const char* revertTitle = "Revert the last batch of migrations?";
    static constexpr const char* revertMessage =
        "This runs your migrations' revert steps against the project's database. Data those steps drop is gone "
        "\u2014 take a backup first if you need it.";

    QMOverviewCommandsSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                              QMOverviewState& state, QWidget* parent = nullptr);
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // What the buttons do.
    void readCommands();
    void run(const std::string& command, std::vector<std::string> arguments = {});
    // The revert confirmation while it is open.
    QMessageBox* revertConfirmation() const { return confirmation_.data(); }
    // "<name> — finished at <time>" / "— failed at".
    static QString lastRunTitle(const std::string& name, bool succeeded, QMDate finishedAt);
    // The count-up of a running read: "0:05", "1:02:03".
    static QString elapsed(QMDate since, QMDate now);

private:
    void follow();
    void rebuild();
    QWidget* makeIntro();
    QWidget* makeMigrationRow();
    QWidget* makeCommandRow(const std::string& name, const std::string& help);
    void refreshLastRun();
    void refreshTimer();
    void syncConfirmation();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QMOverviewState& state_;
    QVBoxLayout* rows_ = nullptr;
    QWidget* lastRun_ = nullptr;
    QToolButton* lastRunToggle_ = nullptr;
    QLabel* lastRunIcon_ = nullptr;
    QPlainTextEdit* lastRunOutput_ = nullptr;
    QLabel* timerText_ = nullptr;
    QTimer* timer_ = nullptr;
    QPointer<QMessageBox> confirmation_;
};
