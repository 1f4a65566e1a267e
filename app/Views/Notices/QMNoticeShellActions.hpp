#pragma once

// What the notice catalogue asks of the window around it: the locate panel
// for a project, a file manager window on a folder, and the latest line of a
// project's running package update (none until the server model reports one).

#include "ViewModels/Notices/QMNoticeSources.hpp"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>

class QMAppViewModel;

class QMNoticeShellActions : public QMNoticeShell {
public:
    QMNoticeShellActions(QMAppViewModel& appVM, QWidget* window, std::filesystem::path defaultProjectsFolder = {});

    void locateProject(const QMUUID& projectID) override;
    void showFolder(const std::string& path) override;
    std::optional<std::string> packageUpdateStatus(const QMUUID& projectID) const override;

    // Set by the owner when the server models report a running update's line.
    std::function<std::optional<std::string>(const QMUUID&)> packageUpdateLine;

private:
    QPointer<QMAppViewModel> appVM_;
    QPointer<QWidget> window_;
    std::filesystem::path defaultProjectsFolder_;
};
