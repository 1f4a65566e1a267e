#pragma once

// The console of a project's overview: a collapsible view of the newest lines
// the server printed, the number of lines, and a button that copies the whole
// console. The view holds at most `shownLines` lines however long the console
// grows; arriving lines are taken in batches, and only while the group is open.
// While the section is hidden (another tab, another project's page) it does
// nothing; it brings itself up to date when it shows again.

#include <QGroupBox>
#include <QPointer>

#include "Core/Async.hpp"
#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"

#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QTimer;
class QToolButton;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

class QMOverviewConsoleSection : public QGroupBox {
    Q_OBJECT

public:
    static constexpr int shownLines = 100;
    static constexpr const char* emptyText = "No output yet. Start the server to see console output.";

    QMOverviewConsoleSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                             QMOverviewState& state, QWidget* parent = nullptr);
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // Puts every console line, joined by line feeds, on the clipboard; the
    // text is put together away from the GUI thread.
    void copyConsole();
    // The lines joined by line feeds.
    static QString joined(const std::vector<std::string>& lines);
    // The copy under way, if any.
    const QMTask& copyTask() const { return copy_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void follow();
    void refreshHeader();
    void refreshContent();
    void lineArrived();
    void flush();
    void reload();

    QMProject project_;
    QPointer<QMServerViewModel> serverVM_;
    QMOverviewState& state_;
    QToolButton* toggle_ = nullptr;
    QLabel* count_ = nullptr;
    QToolButton* copyButton_ = nullptr;
    QLabel* empty_ = nullptr;
    QPlainTextEdit* lines_ = nullptr;
    QTimer* batch_ = nullptr;
    // Lines that arrived since the view was last brought up to date.
    std::size_t pending_ = 0;
    // Lines arrived, or the console was emptied, while the section was hidden.
    bool stale_ = false;
    QMTask copy_;
};

// The "Rebuild on Save" toggle of the Server section and, after the first
// automatic rebuild, when it happened and which files caused it.
class QMRebuildOnSaveRow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* explanation =
        "Restarts the server when a Swift file in this project changes. Leaf templates and files in Public/ are "
        "served from disk and never need one.";

    QMRebuildOnSaveRow(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                       QMOverviewState& state, QWidget* parent = nullptr);
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    bool rebuildOnSave() const;
    // Stores the setting and, unless the server is stopped, restarts or ends
    // the watching of the project's sources.
    void setRebuildOnSave(bool on);

private:
    void follow();
    void refresh();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    class QCheckBox* toggle_ = nullptr;
    QWidget* lastRebuild_ = nullptr;
    QLabel* lastRebuildValue_ = nullptr;
};
