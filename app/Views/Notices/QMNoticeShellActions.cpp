/*
 * Passes a notice's requests on to the locate panel, the desktop's file manager or an optional
 * callback. The app model and the window are held as QPointers, which turn null when either is
 * destroyed.
 */
#include "Views/Notices/QMNoticeShellActions.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Common/QMLocateProject.hpp"

#include <QDesktopServices>
#include <QUrl>

QMNoticeShellActions::QMNoticeShellActions(QMAppViewModel& appVM, QWidget* window,
                                           std::filesystem::path defaultProjectsFolder)
    : appVM_(&appVM), window_(window), defaultProjectsFolder_(std::move(defaultProjectsFolder)) {}

// Does nothing when the app model is gone or no project has this id.
void QMNoticeShellActions::locateProject(const QMUUID& projectID) {
    if (!appVM_) return;
    for (const auto& project : appVM_->projects())
        if (project.id == projectID) {
            QMLocateProject::run(project, *appVM_, {}, defaultProjectsFolder_, window_);
            return;
        }
}

void QMNoticeShellActions::showFolder(const std::string& path) {
    // A file manager window rooted at the folder.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::optional<std::string> QMNoticeShellActions::packageUpdateStatus(const QMUUID& projectID) const {
    // Calling an empty std::function throws, so an unset callback counts as no status.
    return packageUpdateLine ? packageUpdateLine(projectID) : std::nullopt;
}
