#pragma once

// Whether a project's folder can be reached and, when not, whether the volume
// it lives on was disconnected; with the texts the rest of the system shows.
// Volumes are recognised as the folders directly inside a media root (see
// QMMountTable: /media/<user>, /run/media/<user>, /media, /mnt, /Volumes).

#include "Models/QMProject.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace QMProjectReachability {

// Reachable, missing, or missing because its volume is not mounted.
struct Status {
    enum class Kind { volumeUnmounted, reachable, missing };

    Kind kind = Kind::reachable;
    std::string volume;  // only for volumeUnmounted

    static Status volumeUnmounted(std::string volume) { return {Kind::volumeUnmounted, std::move(volume)}; }
    static Status reachable() { return {Kind::reachable, {}}; }
    static Status missing() { return {Kind::missing, {}}; }

    bool operator==(const Status&) const = default;

    bool isReachable() const { return kind == Kind::reachable; }
    // "Missing" or "Disconnected"; none when reachable.
    std::optional<std::string> shortLabel() const;
    // The server status line shown once a server was stopped for this reason.
    std::optional<std::string> stoppedLabel() const;
    // The console line written when a server is stopped for this reason.
    std::optional<std::string> stoppedLogLine() const;
};

// The status of the folder at `folder`.
Status status(const std::filesystem::path& folder);
Status status(const QMProject& project);
bool isReachable(const QMProject& project);

// `path` (with or without a trailing "/") is the mounted-on path of a mounted
// file system.
bool isMountPoint(const std::string& path);

// The projects, in order, whose folder does not exist.
std::vector<QMProject> unreachable(const std::vector<QMProject>& projects);

// The projects, in order, whose folder lies below the volume at `volume`; a
// project at the volume's root is not on it, and the root folder has none.
std::vector<QMProject> projects(const std::vector<QMProject>& projects, const std::filesystem::path& volume);

}  // namespace QMProjectReachability

// Starting a server whose folder cannot be reached.
class QMProjectUnreachableError : public std::exception {
public:
    QMProjectUnreachableError(std::string projectName, QMProjectReachability::Status status);

    const std::string& projectName() const { return projectName_; }
    const QMProjectReachability::Status& status() const { return status_; }
    // The user-facing text; none for a reachable status.
    std::optional<std::string> description() const;
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const QMProjectUnreachableError& other) const {
        return projectName_ == other.projectName_ && status_ == other.status_;
    }

private:
    std::string projectName_;
    QMProjectReachability::Status status_;
    std::string message_;
};
