/*
 * Checks a new project name while it is typed and runs the rename as an asynchronous task. Each
 * edit goes to refresh, which asks warningText and canRename and updates the captions and the
 * button from their answers. rename starts a coroutine that holds only guarded pointers to the
 * sheet and the view model, so either may disappear while it waits. On success the sheet closes;
 * on failure the message goes to the sheet if it is still visible, else to the view model.
 */
#include "Views/Sidebar/QMRenameProjectSheet.hpp"
#include "Views/Widgets/QMWholeLineEdit.hpp"

#include "Models/QMProjectOperationFailure.hpp"
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

QMRenameProjectSheet::QMRenameProjectSheet(QMProject project, QMAppViewModel& appVM, QWidget* parent)
    : QMSheet(420, parent), project_(std::move(project)), appVM_(&appVM) {
    setObjectName(QStringLiteral("renameProjectSheet"));
    const auto current = QString::fromStdString(project_.name);
    setWindowTitle(QStringLiteral("Rename ") + current);
    addHeader(QStringLiteral("Rename ") + current,
              QStringLiteral("Moves the project folder and updates its Package.swift. A running server is restarted "
                             "automatically."));
    name_ = qm::widgets::wholeLineEdit(current, this);
    name_->setObjectName(QStringLiteral("projectNameField"));
    name_->setPlaceholderText(QStringLiteral("Project Name"));
    name_->setAccessibleName(QStringLiteral("Project Name"));
    sections()->addWidget(name_);
    warning_ = caption(QString(), QColor(230, 126, 0), this);
    warning_->setObjectName(QStringLiteral("renameWarning"));
    warning_->setWordWrap(true);
    sections()->addWidget(warning_);
    error_ = caption(QString(), QColor(210, 40, 40), this);
    error_->setObjectName(QStringLiteral("renameError"));
    error_->setWordWrap(true);
    sections()->addWidget(error_);
    auto* confirm = addButtons(QStringLiteral("Rename"), false);
    connect(name_, &QLineEdit::textChanged, this, &QMRenameProjectSheet::refresh);
    connect(confirm, &QPushButton::clicked, this, &QMRenameProjectSheet::rename);
    // The first call hides the two empty captions and disables the button, as the name is still
    // unchanged. It must follow addButtons, because refresh uses the confirm button.
    refresh();
}

// Takes spaces and tabs off both ends: "\t My App " becomes "My App". A name of nothing else moves
// start up to end and gives an empty string.
std::string QMRenameProjectSheet::trimmed(const std::string& name) {
    std::size_t start = 0, end = name.size();
    while (start < end && (name[start] == ' ' || name[start] == '\t')) ++start;
    while (end > start && (name[end - 1] == ' ' || name[end - 1] == '\t')) --end;
    return name.substr(start, end - start);
}

// The checks run in order and the first hit wins. An empty name earns no warning, yet canRename
// refuses it. The clash with another project is tested before the unchanged name, so a name
// already shared by two projects is reported even before it is edited.
std::optional<std::string> QMRenameProjectSheet::warningText() const {
    const auto name = trimmed(name_->text().toStdString());
    if (name.empty() || !appVM_) return std::nullopt;
    if (appVM_->projectNameExists(name, project_.id)) return "Another project already uses this name.";
    if (name == project_.name) return std::nullopt;
    // The name becomes the folder's name: one plain path component.
    if (!QMProjectScaffold::isUsableName(name)) {
        // Control characters in the name are shown as replacement marks.
        QString shown;
        for (auto c : QString::fromStdString(name))
            shown += c.category() == QChar::Other_Control ? QChar(QChar::ReplacementCharacter) : c;
        return QMScaffoldError::invalidName(shown.toStdString()).what();
    }
    // A path with a trailing slash has an empty last component, so one step up only drops the
    // slash: "/work/App/" needs two steps to reach "/work", while "/work/App" needs one.
    auto parent = project_.path.filename().empty() ? project_.path.parent_path().parent_path() : project_.path.parent_path();
    std::error_code error;
    // symlink_status does not follow links, so a link with a missing target still counts as an
    // item in the way. With the error code a failed lookup counts as not existing instead of
    // throwing during typing.
    if (std::filesystem::exists(std::filesystem::symlink_status(parent / name, error)))
        return "A folder named \u201C" + name + "\u201D already exists there.";
    return std::nullopt;
}

bool QMRenameProjectSheet::canRename() const {
    const auto name = trimmed(name_->text().toStdString());
    return !name.empty() && name != project_.name && !renaming_ && !warningText();
}

void QMRenameProjectSheet::refresh() {
    auto warning = warningText();
    warning_->setText(warning ? QStringLiteral("\u26A0 ") + QString::fromStdString(*warning) : QString());
    warning_->setVisible(warning.has_value());
    // A failure message stays up while the user edits the name; it goes when the next rename
    // clears its text.
    error_->setVisible(!error_->text().isEmpty());
    confirmButton()->setEnabled(canRename());
    confirmButton()->setText(renaming_ ? QStringLiteral("Renaming\u2026") : QStringLiteral("Rename"));
}

void QMRenameProjectSheet::rename() {
    if (!canRename() || !appVM_) return;
    // Set before refresh, so the button shows the running state and canRename turns down a second
    // start.
    renaming_ = true;
    error_->clear();
    refresh();
    // The lambda captures nothing on purpose: it is destroyed when rename returns, while the
    // coroutine may still be suspended. Parameters are kept in the coroutine's own frame, so all
    // it needs is passed in.
    auto work = [](QPointer<QMRenameProjectSheet> sheet, QPointer<QMAppViewModel> appVM, QMProject project,
                   std::string name) -> qm::async<void> {
        try {
            if (!appVM) co_return;
            co_await appVM->renameProject(project, name);
            if (sheet) sheet->accept();
        } catch (...) {
            auto error = std::current_exception();
            // A cancelled rename is no failure to report, so it is passed on without a message.
            if (qm::gui::isCancellation(error)) throw;
            auto message = qm::errorDescription(error);
            if (sheet && sheet->isVisible()) {
                // Must be reset before refresh, or the button would stay disabled and the user
                // could not try again.
                sheet->renaming_ = false;
                sheet->error_->setText(QString::fromStdString(message));
                sheet->refresh();
            } else if (appVM) {
                // Nobody sees the sheet any more: the failure becomes a notice.
                appVM->reportProjectOperationFailure("Couldn\u2019t rename " + project.name + ".", message);
            }
        }
    };
    auto task = QMTask::spawn(work(QPointer<QMRenameProjectSheet>(this), appVM_, project_,
                                   trimmed(name_->text().toStdString())));
    if (keepTask_)
        keepTask_(std::move(task));
    else
        ownTask_ = std::move(task);
}
