// Removing, renaming and relocating registered projects, and cleaning their
// build folders. Each stops the project's server where needed, saves the
// configuration and tells the clients.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Models/Env/QMEnvironmentListBound.hpp"
#include "Models/Env/QMSQLiteProjectFile.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Platform/QMTrash.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"
#include "Services/Projects/Files/QMGitService.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"
#include "Services/Projects/Files/QMProjectRelocation.hpp"
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// The length of the blank (a tab or a Unicode space separator) that starts
// `text` at `at`, or 0.
std::size_t blankAt(std::string_view text, std::size_t at) {
    auto rest = text.substr(at);
    if (rest.empty()) return 0;
    if (rest[0] == ' ' || rest[0] == '\t') return 1;
    static constexpr std::string_view separators[] = {
        "\xC2\xA0",      "\xE1\x9A\x80",  "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85",  "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xAF",  "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto separator : separators)
        if (rest.starts_with(separator)) return separator.size();
    return 0;
}

bool blankEndsAt(std::string_view text, std::size_t end, std::size_t& length) {
    for (std::size_t size = 1; size <= 3 && size <= end; ++size)
        if (blankAt(text, end - size) == size) {
            length = size;
            return true;
        }
    return false;
}

}  // namespace

std::string QMDaemonService::trimmedProjectName(std::string_view name) {
    std::size_t start = 0;
    while (auto length = blankAt(name, start)) start += length;
    std::size_t end = name.size();
    std::size_t length = 0;
    while (end > start && blankEndsAt(name, end, length)) end -= length;
    return std::string(name.substr(start, end - start));
}

qm::async<QMDaemonResult> QMDaemonService::routeLifecycle(const QMDaemonCommand& command) {
    using C = QMDaemonCommand;
    if (auto* c = std::get_if<C::RemoveProject>(&command.value))
        co_return co_await removeProject(c->id, c->dropDatabase, c->trashFolder);
    if (auto* c = std::get_if<C::RenameProject>(&command.value)) co_return co_await renameProject(c->id, c->newName);
    if (auto* c = std::get_if<C::RelocateProject>(&command.value)) co_return co_await relocateProject(c->id, c->path);
    auto& clean = std::get<C::CleanBuildFolder>(command.value);
    co_return co_await cleanBuildFolder(clean.projectID, clean.depth, clean.stoppingServer);
}

qm::async<void> QMDaemonService::stopServerForChange(QMUUID projectID) {
    supersedeStarts(projectID);
    cancelServerExitMonitor(projectID);
    co_await processManager_->stopServer(projectID);
}

qm::async<QMDaemonResult> QMDaemonService::removeProject(QMUUID id, bool dropDatabase, bool trashFolder) {
    auto* found = project(id);
    if (!found) throw QMDaemonError::projectNotFound(id.uuidString());
    // The Trash takes a folder with all it holds: never one that is, or
    // holds, another project's folder (a configuration stored before folders
    // were compared by identity may have two records on one).
    if (trashFolder)
        if (auto refusal = QMProjectRelocation::trashRefusal(*found, config_.projects))
            throw QMDaemonError::operationFailed(
                *refusal + " Nothing was removed. Remove the project without moving its folder to the Trash.");
    auto server = servers_.find(id);
    const bool wasRunning = server != servers_.end() && server->second.status == QMServerStatus::running;

    co_await stopServerForChange(id);

    // Found again: the project may have gone while its server stopped.
    found = project(id);
    if (!found) throw QMDaemonError::projectNotFound(id.uuidString());
    const QMProject removed = *found;

    // The removal is saved before anything is dropped or trashed: when it
    // can't be, the project stays, with its database, its folder and its server.
    auto before = config_;
    std::erase_if(config_.projects, [&](const QMProject& candidate) { return candidate.id == id; });
    co_await persistOrRestore(std::move(before), [this, wasRunning, id] {
        if (wasRunning) restartServerLater(id);
    });
    // A start that came while the server stopped (a restart, a launch) may
    // have brought a process up since; one still under way finds the project
    // gone and stops its own. Nothing runs on for a project that is gone.
    supersedeStarts(id);
    cancelServerExitMonitor(id);
    co_await processManager_->stopServer(id);
    servers_.erase(id);
    logBuffers_.erase(id);
    unfetchedPackages_.erase(id);
    requestBacklog_->forget(id);
    runGenerations_.erase(id);
    // The removed name is no longer served: its route goes, and with HTTPS the
    // certificate is issued again without it.
    const auto& domain = removed.domain;
    if (domain) releaseRoute(domain->hostname, id);
    emit(QMEvent::projectsChanged(config_.projects));

    std::optional<std::string> unsaved;
    if (dropDatabase) {
        bool forgotDatabase = co_await dropDatabaseOfRemovedProject(removed.databaseID, id);
        forgotDatabase = co_await dropDatabaseOfRemovedProject(removed.redisID, id) || forgotDatabase;
        if (forgotDatabase) {
            unsaved = co_await save();
            emit(QMEvent::databasesChanged(config_.databases));
        }
    }

    // A folder that is missing or on a volume that is not mounted is left alone.
    if (trashFolder && QMProjectReachability::status(removed.path).isReachable()) {
        // Another project may have come to it meanwhile.
        if (auto refusal = QMProjectRelocation::trashRefusal(removed, config_.projects)) {
            log("left the folder where it is: " + *refusal);
        } else {
            try {
                trash_->trashItem(removed.path);
            } catch (const std::exception& error) {
                log("couldn't move " + removed.path.string() + " to the Trash: " + error.what());
            }
        }
    }

    if (domain && domain->sslEnabled) {
        co_await refreshTLS();
        co_await emitNetworkChanged();
    }
    if (unsaved) throw unsavedChange("The project was removed and its database deleted", *unsaved);
    co_return QMDaemonResult::ok();
}

qm::async<QMDaemonResult> QMDaemonService::renameProject(QMUUID id, std::string newName) {
    auto* found = project(id);
    if (!found) throw QMDaemonError::projectNotFound(id.uuidString());

    auto name = trimmedProjectName(newName);
    if (name.empty() || name == found->name) co_return QMDaemonResult::project(*found);
    // The new name becomes the folder's name: one plain folder name, nothing
    // that could lead the folder elsewhere.
    if (!QMProjectScaffold::isUsableName(name))
        throw QMDaemonError::operationFailed(QMScaffoldError::invalidName(name).what());
    for (const auto& other : config_.projects)
        if (other.id != id && other.name == name)
            throw QMDaemonError::operationFailed("A project named \u201C" + name + "\u201D already exists.");

    // Only a folder of the project's own is moved and has its manifest rewritten.
    if (auto problem = QMProjectRelocation::ownFolderProblem(*found, config_.projects, true))
        throw QMDaemonError::operationFailed(*problem);

    const fs::path oldFolder = found->path;
    const fs::path newFolder = oldFolder.parent_path() / name;
    const std::string folderExists = "A folder named \u201C" + name + "\u201D already exists there.";
    std::error_code statError;
    if (fs::exists(fs::symlink_status(newFolder, statError))) throw QMDaemonError::operationFailed(folderExists);

    // Git links a checkout and its other work trees by their paths: a move
    // is followed by git's own repair of the links, which needs git.
    const bool worktrees = QMGitService::hasWorktreeLinks(oldFolder);
    if (worktrees && !QMGitService::isAvailable())
        throw QMDaemonError::operationFailed(QMGitService::worktreeLinksNeedGit(found->name));

    auto server = servers_.find(id);
    const bool wasRunning = server != servers_.end() && server->second.status == QMServerStatus::running;

    co_await stopServerForChange(id);
    servers_.erase(id);

    // Found again: the project may have gone while its server stopped.
    found = project(id);
    if (!found) throw QMDaemonError::projectNotFound(id.uuidString());

    // The manifest as it was, for a rename that has to be taken back.
    const fs::path manifest = oldFolder / "Package.swift";
    const auto manifestBefore = qm::projectfile::readBytes(manifest);
    // Noted first: a daemon that ends before the rename is saved leaves the
    // next one what it needs to finish it.
    const QMChangeJournal::Entry change{QMChangeJournal::Entry::Kind::renameProject, id, name};
    try {
        noteChange(change);
    } catch (const QMDaemonError&) {
        if (wasRunning) restartServerLater(id);
        throw;
    }
    try {
        qmRenameNoReplace(oldFolder, newFolder);
    } catch (const fs::filesystem_error& error) {
        settleChange(change);
        if (error.code() == std::errc::file_exists || error.code() == std::errc::directory_not_empty)
            throw QMDaemonError::operationFailed(folderExists);
        throw QMDaemonError::operationFailed("Couldn't move the project folder: " + error.code().message());
    }
    if (worktrees) {
        if (auto failure = co_await QMGitService::repairWorktreeLinks(newFolder)) {
            // Git couldn't follow the move: the folder goes back, where its links lead.
            std::optional<std::string> stuck;
            try {
                qmRenameNoReplace(newFolder, oldFolder);
                co_await QMGitService::repairWorktreeLinks(oldFolder);
            } catch (const fs::filesystem_error& error) {
                stuck = error.code().message();
                log("couldn't move " + newFolder.string() + " back to " + oldFolder.string() + ": " + *stuck);
            }
            if (!stuck) {
                settleChange(change);
                if (wasRunning) restartServerLater(id);
                throw QMDaemonError::operationFailed(QMGitService::worktreeLinksNotKept(*failure));
            }
            log("git couldn't repair the work-tree links of " + newFolder.string() + ": " + *failure);
        }
        // Found again: other commands ran while git worked.
        found = project(id);
        if (!found) {
            settleChange(change);
            throw QMDaemonError::projectNotFound(id.uuidString());
        }
    }
    QMProjectScaffold::rewritePackageName(newFolder, name);
    if (afterRenameMove_) afterRenameMove_();

    const std::string oldName = found->name;
    found->name = name;
    found->path = newFolder;
    const QMProject renamed = *found;
    // The SQLite files in the folder moved with it: their records follow.
    const auto databasesBefore = config_.databases;
    const auto followed = followFolder(oldFolder, newFolder);
    settleChange(change);
    if (auto unsaved = co_await save()) {
        // Not saved: the folder goes back to its name, so that the saved
        // configuration still finds it; where it can't, the configuration
        // keeps the new name, as the folder has it.
        bool movedBack = false;
        try {
            qmRenameNoReplace(newFolder, oldFolder);
            movedBack = true;
        } catch (const fs::filesystem_error& error) {
            log("couldn't move " + newFolder.string() + " back to " + oldFolder.string() + ": " +
                error.code().message());
        }
        if (!movedBack) {
            for (const auto& database : followed) emit(QMEvent::databaseChanged(database));
            emit(QMEvent::projectsChanged(config_.projects));
            if (wasRunning) restartServerLater(id);
            throw unsavedChange("The project folder was renamed to " + newFolder.string() +
                                    " and couldn't be moved back",
                                *unsaved);
        }
        if (manifestBefore) {
            try {
                qm::projectfile::writeAtomically(manifest, *manifestBefore);
            } catch (const std::exception&) {
                // The manifest keeps the new name; the folder and the configuration agree.
            }
        }
        // The project takes its name and folder back; whatever else changed
        // meanwhile stays.
        if (auto* current = project(id); current && current->path == newFolder) {
            current->name = oldName;
            current->path = oldFolder;
        }
        unfollowFolder(followed, databasesBefore);
        statusChanged();
        if (wasRunning) restartServerLater(id);
        throw QMDaemonError::operationFailed("Couldn't save the configuration: " + *unsaved);
    }
    for (const auto& database : followed) emit(QMEvent::databaseChanged(database));
    emit(QMEvent::projectsChanged(config_.projects));

    if (wasRunning) restartServerLater(id);
    co_return QMDaemonResult::project(renamed);
}

bool QMDaemonService::recoverEnvWrite(const QMChangeJournal::Entry& entry) {
    // The change was never answered; what it wrote stands, and the record
    // takes the file's lines of each key it named (none where the file has
    // none), so that the server and the file agree. The record stays within
    // the bound of a project's variables: lines that don't fit beside the
    // others are left to the file, as when the folder was added (the record
    // then holds none of that key).
    auto* found = project(entry.subject);
    if (!found || entry.name.empty()) return false;
    std::error_code error;
    const auto text = qm::projectfile::readBytes(found->path / ".env", QMEnvFileWriter::readLimit, error);
    if (!text) return false;
    const auto file = QMEnvironmentVariable::parse(*text);
    auto& variables = found->environmentVariables;
    const auto before = variables;
    std::size_t start = 0;
    while (start <= entry.name.size()) {
        auto end = entry.name.find('\n', start);
        if (end == std::string::npos) end = entry.name.size();
        const std::string key = entry.name.substr(start, end - start);
        start = end + 1;
        std::vector<QMEnvironmentVariable> lines;
        for (const auto& v : file)
            if (v.key == key) lines.push_back(v);
        // Entries of the key keep their ids and comments, in order.
        std::vector<QMEnvironmentVariable> kept;
        for (const auto& v : variables)
            if (v.key == key) kept.push_back(v);
        for (std::size_t i = 0; i < lines.size() && i < kept.size(); ++i) {
            lines[i].id = kept[i].id;
            if (!lines[i].comment) lines[i].comment = kept[i].comment;
        }
        const auto first = std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.key == key; });
        const auto at = static_cast<std::size_t>(first - variables.begin());
        std::erase_if(variables, [&](const auto& v) { return v.key == key; });
        auto bytes = QMEnvironmentListBound::encodedBytes(variables);
        if (QMEnvironmentListBound::countFitting(lines, bytes) < lines.size()) {
            log("left " + key + " of " + found->name + " to its .env: " + QMEnvironmentListBound::inWords());
            continue;
        }
        variables.insert(variables.begin() + static_cast<std::ptrdiff_t>(std::min(at, variables.size())),
                         lines.begin(), lines.end());
    }
    if (variables == before) return false;
    log("took the .env values of " + found->name + " that a change wrote before it was saved");
    return true;
}

bool QMDaemonService::recoverRename(const QMChangeJournal::Entry& entry) {
    // Finished when the folder moved and nothing else took its old place;
    // a rename that never moved its folder (or was taken back) needs nothing.
    auto* found = project(entry.subject);
    if (!found || found->name == entry.name || !QMProjectScaffold::isPlainFolderName(entry.name)) return false;
    const fs::path oldFolder = found->path;
    const fs::path newFolder = oldFolder.parent_path() / entry.name;
    std::error_code error;
    if (newFolder == oldFolder || fs::exists(fs::symlink_status(oldFolder, error)) ||
        !fs::is_regular_file(newFolder / "Package.swift", error))
        return false;
    // The note tells only what the rename meant to do; it is finished only
    // onto a real folder beside the old one that no other project has.
    auto leave = [&](const std::string& why) {
        log("left the project " + oldFolder.string() + " as it is instead of finishing its rename to " +
            newFolder.string() + ": " + why);
        return false;
    };
    if (!fs::is_directory(fs::symlink_status(newFolder, error)))
        return leave("that folder is a link or not a folder");
    if (!fs::is_regular_file(fs::symlink_status(newFolder / "Package.swift", error)))
        return leave("its Package.swift is a link or not a file");
    for (const auto& other : config_.projects) {
        if (other.id == entry.subject) continue;
        std::error_code sameError;
        if (other.name == entry.name || other.path.lexically_normal() == newFolder.lexically_normal() ||
            fs::equivalent(other.path, newFolder, sameError))
            return leave("the project " + other.path.string() + " has that name or folder");
    }
    found->name = entry.name;
    found->path = newFolder;
    followFolder(oldFolder, newFolder);
    QMProjectScaffold::rewritePackageName(newFolder, entry.name);
    log("finished renaming " + oldFolder.string() + " to " + newFolder.string() +
        ": the daemon had stopped after moving the folder and before saving the rename");
    // The daemon may have stopped before git repaired the links between the
    // moved checkout and its other work trees; a repair of sound links
    // changes nothing.
    if (QMGitService::hasWorktreeLinks(newFolder)) {
        auto repair = [](std::weak_ptr<QMDaemonService> weak, fs::path folder) -> qm::async<void> {
            auto failure = co_await QMGitService::repairWorktreeLinks(folder);
            if (auto service = weak.lock(); service && failure)
                service->log("git couldn't repair the work-tree links of " + folder.string() + ": " + *failure);
        };
        boost::asio::co_spawn(strand_, repair(weak_from_this(), newFolder), boost::asio::detached);
    }
    return true;
}

std::vector<QMDatabase> QMDaemonService::followFolder(const fs::path& from, const fs::path& to) {
    auto followed = QMSQLiteProjectFile::following(config_.databases, from, to);
    for (const auto& database : followed) updateDatabase(database);
    return followed;
}

void QMDaemonService::unfollowFolder(const std::vector<QMDatabase>& followed, const std::vector<QMDatabase>& before) {
    for (const auto& database : followed) {
        auto* stored = storedDatabase(database.id);
        // Unless something else changed it meanwhile.
        if (!stored || *stored != database) continue;
        for (const auto& original : before)
            if (original.id == database.id) *stored = original;
    }
}

qm::async<QMDaemonResult> QMDaemonService::relocateProject(QMUUID id, std::string path) {
    auto* found = project(id);
    if (!found) throw QMDaemonError::projectNotFound(id.uuidString());

    QMProject moved;
    try {
        moved = QMProjectRelocation::relocated(*found, fs::path(path), config_.projects);
    } catch (const QMProjectRelocation::Failure& failure) {
        throw QMDaemonError::operationFailed(failure.what());
    }

    // What runs, or is being built, from the old folder stops, and its record
    // says so: no process id or start time of a run that is over. A server
    // that was running runs again from the new folder.
    auto server = servers_.find(id);
    const bool wasRunning = server != servers_.end() && server->second.status == QMServerStatus::running;
    const bool wasActive = server != servers_.end() && server->second.status != QMServerStatus::stopped &&
                           server->second.status != QMServerStatus::error;
    if (wasActive) co_await stopServerForChange(id);
    servers_.erase(id);
    if (wasActive && project(id)) updateServer(placeholderServer(id));

    found = project(id);
    if (!found) throw QMDaemonError::projectNotFound(id.uuidString());
    auto before = config_;
    const fs::path oldFolder = found->path;
    *found = moved;
    // The SQLite files the folder holds are found where it is now.
    const auto followed = followFolder(oldFolder, moved.path);
    // Not saved: the project stays where it was, and so does its server.
    co_await persistOrRestore(std::move(before), [this, wasRunning, id] {
        if (wasRunning) restartServerLater(id);
    });
    for (const auto& database : followed) emit(QMEvent::databaseChanged(database));
    emit(QMEvent::projectsChanged(config_.projects));
    if (wasRunning) restartServerLater(id);
    co_return QMDaemonResult::project(moved);
}

qm::async<QMDaemonResult> QMDaemonService::cleanBuildFolder(QMUUID projectID, QMBuildFolderDepth depth,
                                                            bool stoppingServer) {
    auto* found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());
    const fs::path folder = found->path;

    auto server = servers_.find(projectID);
    auto status = server != servers_.end() ? server->second.status : QMServerStatus::stopped;
    bool mustStop = false;
    try {
        mustStop = QMBuildFolder::mustStopServer(status, stoppingServer);
    } catch (const QMBuildFolder::CleanError& error) {
        throw QMDaemonError::operationFailed(error.what());
    }
    if (mustStop) {
        co_await stopServerForChange(projectID);
        // Found again: a project removed meanwhile gets no server record back.
        if (!project(projectID)) throw QMDaemonError::projectNotFound(projectID.uuidString());
        updateServer(placeholderServer(projectID));
    }

    const std::function<std::int64_t()> clean = [folder, depth] { return QMBuildFolder::clean(folder, depth); };
    std::int64_t freed = 0;
    try {
        freed = co_await qm::offThread(clean);
    } catch (const std::exception& error) {
        throw QMDaemonError::operationFailed(error.what());
    }
    co_return QMDaemonResult::buildFolderCleaned(freed);
}
