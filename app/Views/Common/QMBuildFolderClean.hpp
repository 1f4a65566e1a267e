#pragma once

// Cleaning projects' `.build` folders from the views: the request that asks for
// a clean, the confirmation that states what will be freed and what happens to
// running servers, the clean itself and its outcome alert; the per-project
// "Clean…" control; and the texts that label a build folder's size.

#include <QPointer>
#include <QString>
#include <QToolButton>

#include "Core/QMUUID.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServerStatus.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"

#include <cstdint>
#include <optional>
#include <vector>

class QMAppViewModel;
class QMessageBox;
struct QMBuildFolderCleanReport;

// Asks for one clean; a new id starts a new confirmation.
struct QMBuildFolderCleanRequest {
    QMUUID id = QMUUID::random();
    std::vector<QMProject> projects;
    QMBuildFolder::Depth depth = QMBuildFolder::Depth::clean;
    // A running server of a listed project is stopped first; when false such a
    // project is skipped.
    bool stoppingServers = true;
    // Projects the caller left out because their server was busy (only told).
    std::int64_t leftRunning = 0;
    // An outcome alert also when every project was cleaned.
    bool announcesSuccess = false;
};

namespace QMBuildFolderText {

// A byte count as a file size (decimal units).
QString size(std::int64_t bytes);
// "Cleaning…", "Building…", "Measuring…", the size, or "Not built".
QString usageLabel(const std::optional<QMBuildFolder::Usage>& usage, bool cleaning, QMServerStatus serverStatus);
// "<size> compiled output · <size> downloaded dependencies".
QString breakdown(const QMBuildFolder::Usage& usage);

}  // namespace QMBuildFolderText

namespace QMBuildFolderClean {

QString title(const QMBuildFolderCleanRequest& request);
// From the usage measured now and the servers' states.
QString message(const QMBuildFolderCleanRequest& request, QMAppViewModel& appVM);
// The text of the destructive button: "Clean" or "Reset".
QString actionTitle(QMBuildFolder::Depth depth);

struct Outcome {
    QString title;
    QString message;
    bool operator==(const Outcome&) const = default;
};
// The alert a finished clean shows; none when nothing needs saying.
std::optional<Outcome> outcome(const QMBuildFolderCleanRequest& request, const QMBuildFolderCleanReport& report);

// The confirmation as it is shown, and the outcome alert: their texts name
// projects, so they are shown as text. The caller opens them.
QMessageBox* confirmationBox(const QMBuildFolderCleanRequest& request, QMAppViewModel& appVM, QWidget* parent);
QMessageBox* outcomeBox(const Outcome& outcome, bool warning, QWidget* parent);

// Measures the projects anew, then asks (window-modal over `parent`); on
// confirmation cleans and shows the outcome alert. One confirmation per parent:
// a new request replaces the one still being measured or asked. Going away of
// the parent before the dialog opens drops the request; a clean once
// confirmed runs to its end.
void confirm(QWidget* parent, QMAppViewModel& appVM, QMBuildFolderCleanRequest request);

}  // namespace QMBuildFolderClean

// The clean control of one project: "Clean…" with "Reset Package…" in its
// menu, or only "Reset Package…" when nothing compiled is there. It carries
// its own confirmation, and is disabled (saying why) while a clean cannot run.
class QMBuildFolderCleanMenu : public QToolButton {
    Q_OBJECT

public:
    static constexpr const char* helpText =
        "Remove compiled output. Reset Package also removes downloaded dependencies.";

    QMBuildFolderCleanMenu(QMAppViewModel& appVM, const QMProject& project, QWidget* parent = nullptr);

    void setProject(const QMProject& project);
    // Why the control is disabled now; none when it is enabled.
    std::optional<QString> disabledReason() const;
    // True while the control offers only "Reset Package…".
    bool offersOnlyReset() const;
    // Asks for a clean of the project at `depth` (what the control's items do).
    void ask(QMBuildFolder::Depth depth);

private:
    void refresh();

    QPointer<QMAppViewModel> appVM_;
    QMProject project_;
    QMetaObject::Connection serverConnection_;
};
