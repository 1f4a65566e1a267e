/*
 * Turns folders handed to the application into projects. Folders that arrive before startup is
 * complete wait in a list, which is opened when the state signals completion; later ones are
 * opened at once. Failures go to stderr and to the state, one folder at a time, so one bad folder
 * doesn't stop the rest.
 */
#include "ViewModels/QMOpenedFolders.hpp"

#include "Models/QMProjectError.hpp"
#include "ViewModels/QMAppViewModel.hpp"

#include <QFileInfo>

#include <cstdio>

namespace fs = std::filesystem;

namespace {

void reportFailure(QMAppViewModel& state, const fs::path& url, const char* message) {
    std::fprintf(stderr, "Quillmere: couldn't open %s \u2014 %s\n", url.filename().c_str(), message);
    state.reportHandoffFailure(url, message);
}

}  // namespace

QMOpenedFolders::QMOpenedFolders(QMAppViewModel* state, QObject* parent) : QObject(parent), state_(state) {
    connect(state, &QMAppViewModel::isStartupCompleteChanged, this, [this] {
        if (!state_ || !state_->isStartupComplete() || waiting_.isEmpty()) return;
        // The list is emptied before opening starts, so a repeated signal can't open the same
        // folders twice.
        openNow(std::exchange(waiting_, {}));
    });
}

void QMOpenedFolders::open(const QStringList& folders) {
    // Plain files and paths that don't exist are dropped without a report.
    QStringList kept;
    for (const auto& folder : folders)
        if (QFileInfo(folder).isDir()) kept << folder;
    if (kept.isEmpty() || !state_) return;
    if (!state_->isStartupComplete()) {
        waiting_ << kept;
        return;
    }
    openNow(kept);
}

void QMOpenedFolders::openNow(const QStringList& folders) {
    for (const auto& folder : folders) openOne(folder);
}

void QMOpenedFolders::openOne(const QString& folder) {
    if (!state_) return;
    const fs::path url = folder.toStdString();
    try {
        state_->addProject(url);
    } catch (const QMProjectError& error) {
        // A folder that is already a project isn't a failure: the existing project is selected
        // instead.
        if (error.kind() != QMProjectError::Case::alreadyAdded) return reportFailure(*state_, url, error.what());
        if (auto id = state_->projectIDAt(url)) state_->setSidebarSelection(QMSidebarSelection::project(*id));
    } catch (const std::exception& error) {
        reportFailure(*state_, url, error.what());
    }
}
