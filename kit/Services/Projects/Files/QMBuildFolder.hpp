#pragma once

// A project's SwiftPM build folder `.build`: how much of it is compiled output
// and how much downloaded dependencies, cleaning either or both, whether a
// running server must be stopped first, and whether dependencies were fetched.

#include "Models/QMServerStatus.hpp"
#include "Protocol/Records/QMBuildFolderDepth.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace QMBuildFolder {

using Depth = QMBuildFolderDepth;

inline constexpr std::array<Depth, 2> allDepths{Depth::clean, Depth::reset};

// Entries directly inside `.build` that hold fetched dependencies and SwiftPM's
// own state; everything else there is compiled output.
inline constexpr std::array<std::string_view, 8> dependencyEntries{
    "checkouts", "repositories", "artifacts", "registry", "prebuilts", "workspace-state.json", "CACHEDIR.TAG", ".lock"};

bool isDependencyEntry(std::string_view name);

// Allocated bytes of a build folder.
struct Usage {
    std::int64_t total = 0;          // everything inside `.build`
    std::int64_t buildProducts = 0;  // the part that is not a dependency entry

    std::int64_t dependencies() const { return total - buildProducts; }
    // What a clean of `depth` is expected to free.
    std::int64_t freed(Depth depth) const { return depth == Depth::clean ? buildProducts : total; }

    bool operator==(const Usage&) const = default;
};

// Why a build folder was not cleaned.
class CleanError : public std::exception {
public:
    enum class Kind { inUse, folderUnavailable, failed, serverRunning, serverBusy, notADirectory };

    static CleanError inUse(std::int32_t pid) { return CleanError(Kind::inUse, pid, {}); }
    static CleanError folderUnavailable(std::string text) { return CleanError(Kind::folderUnavailable, 0, std::move(text)); }
    static CleanError failed(std::string text) { return CleanError(Kind::failed, 0, std::move(text)); }
    static CleanError serverRunning() { return CleanError(Kind::serverRunning, 0, {}); }
    static CleanError serverBusy() { return CleanError(Kind::serverBusy, 0, {}); }
    static CleanError notADirectory() { return CleanError(Kind::notADirectory, 0, {}); }

    Kind kind() const { return kind_; }
    std::int32_t pid() const { return pid_; }          // inUse
    const std::string& text() const { return text_; }  // folderUnavailable, failed
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const CleanError& other) const {
        return kind_ == other.kind_ && pid_ == other.pid_ && text_ == other.text_;
    }

private:
    CleanError(Kind kind, std::int32_t pid, std::string text);
    Kind kind_;
    std::int32_t pid_;
    std::string text_;
    std::string message_;
};

// `<project>/.build`.
std::filesystem::path url(const std::filesystem::path& projectFolder);

// Allocated bytes of the build folder; none when `.build` is not a plain
// folder (a link, a file, missing) or cannot be listed.
std::optional<Usage> usage(const std::filesystem::path& projectFolder);

// Cleans the build folder to `depth` and answers the bytes freed (the sizes of
// the removed entries, measured just before each removal). Throws CleanError.
std::int64_t clean(const std::filesystem::path& projectFolder, Depth depth);

// Whether the caller must stop the project's server before cleaning; throws
// CleanError when the server's state forbids a clean.
bool mustStopServer(QMServerStatus status, bool stoppingServer);

// SwiftPM resolved and fetched the packages once (its workspace state exists).
bool hasFetchedDependencies(const std::filesystem::path& projectFolder);

// The process id written in `.build/.lock` when it names a live process whose
// executable's name begins with "swift"; none otherwise.
std::optional<std::int32_t> runningSwiftPMProcess(const std::filesystem::path& buildFolder);

// Allocated bytes of one entry: a file or link by itself, a folder by
// everything below it (links are not followed; unreadable items count 0).
std::int64_t allocatedSize(const std::filesystem::path& entry);

}  // namespace QMBuildFolder
