/*
 * Lets the user point a project at the folder it now lives in. run opens a folder panel without
 * blocking, and the panel's choice starts relocate, which hands the move to the app view model and
 * then calls the completion. A failure message goes to an alert built by relocationAlert.
 * Everything that outlives run is held by copy or by a QPointer, since the project reference, the
 * model or the parent may be gone when the user answers.
 */
#include "Views/Shared/QMLocateProject.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/QMAppViewModel.hpp"
#include "Views/Shared/QMStateAction.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

QString QMLocateProject::title(const QMProject& project) { return "Locate " + QString::fromStdString(project.name); }

QString QMLocateProject::message(const QMProject& project) {
    return "Choose " + QString::fromStdString(project.name) +
           "'s folder (the one with Package.swift). Its settings, domain and databases stay as they are.";
}

std::filesystem::path QMLocateProject::startingFolder(const QMProject& project,
                                                      const std::filesystem::path& defaultFolder) {
    std::error_code error;
    auto parent = project.path.parent_path();
    // The error_code form answers false for a missing or unreadable parent instead of throwing, so
    // a project whose parent folder has vanished falls through to the default folder, or to the
    // home directory when that is empty.
    if (!parent.empty() && std::filesystem::is_directory(parent, error)) return parent;
    return defaultFolder.empty() ? qm::homeDirectory() : defaultFolder;
}

static qm::async<void> relocate(QPointer<QMAppViewModel> appVM, QMProject project, std::filesystem::path url,
                                std::function<void()> completion) {
    if (!appVM) co_return;
    auto work = appVM->relocateProject(project, url);
    co_await std::move(work);
    // Reached only when the relocation finished without throwing; an exception leaves the
    // coroutine before this line.
    if (completion) completion();
}

// A failed relocation, in an alert over `parent`.
static QMStateAction::Report relocationAlert(const QMProject& project, QPointer<QWidget> parent) {
    // The name is copied now because the report may run after the project is gone. If the parent
    // has been destroyed by then, the QPointer is null and the alert opens without a parent.
    return [name = QString::fromStdString(project.name), parent](const std::string& message) {
        const QString title = "Couldn't locate " + name;
        auto* alert = new QMessageBox(QMessageBox::Warning, title, qm::outside::rich(title), QMessageBox::Ok, parent);
        alert->setInformativeText(qm::outside::rich(message));
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->open();
    };
}

QFileDialog* QMLocateProject::run(const QMProject& project, QMAppViewModel& appVM, std::function<void()> completion,
                                  const std::filesystem::path& defaultFolder, QWidget* parent) {
    auto* panel = new QFileDialog(parent, title(project),
                                  QString::fromStdString(startingFolder(project, defaultFolder).string()));
    panel->setObjectName("locateProjectPanel");
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setOption(QFileDialog::ReadOnly, true);  // no folder creation
    panel->setLabelText(QFileDialog::Accept, "Locate");
    panel->setToolTip(qm::outside::rich(message(project)));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QMAppViewModel> weak(&appVM);
    QPointer<QWidget> owner(parent);
    QObject::connect(panel, &QFileDialog::fileSelected, panel, [weak, project, completion, owner](const QString& file) {
        if (file.isEmpty() || !weak) return;
        QMStateAction::spawn(relocationAlert(project, owner), relocate(weak, project, file.toStdString(), completion));
    });
    panel->open();
    // The panel deletes itself on closing, so the caller must not use this pointer after that.
    return panel;
}
