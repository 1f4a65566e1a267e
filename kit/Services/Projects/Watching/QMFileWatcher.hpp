#pragma once

// A stream of batches of changed Swift source files below a project folder.
// Build, version-control, package-manager and dependency folders and every
// hidden folder are left out, at the event source and again per path.

#include "Core/Async.hpp"
#include "Platform/QMFileEventWatcher.hpp"
#include "Services/Projects/Watching/QMWatchedStream.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMFileWatcher {
public:
    using Batch = std::vector<std::filesystem::path>;
    using WatcherFactory = std::function<std::unique_ptr<QMFileEventWatcher>()>;

    static constexpr std::array<std::string_view, 6> excludedDirectories{
        ".build", ".git", ".swiftpm", "DerivedData", "node_modules", ".quillmere"};

    // The reading end of one watch; a watch that could not start is finished
    // from the outset.
    using Changes = QMWatchedStream<Batch, QMFileEventWatcher>;

    // Watches `folder` (resolved to its real path first) and yields one batch
    // per burst of events that holds at least one source change. `latency`
    // (seconds) gathers the events of a burst into one batch. A batch keeps
    // the order of the changes and is not made unique: a file changed twice is
    // there twice; a caller that wants each path once drops the repeats.
    static Changes sourceChanges(const std::filesystem::path& folder, double latency,
                                 const WatcherFactory& makeWatcher = &QMFileEventWatcher::make);

    // A Swift source file below `root` that no excluded or hidden folder holds
    // and that is not hidden itself.
    static bool isSourceChange(std::string_view path, const std::filesystem::path& root);

    // The real path of `folder`; the folder unchanged when it cannot be resolved.
    static std::filesystem::path canonicalRoot(const std::filesystem::path& folder);

    // The excluded folders directly below `root`.
    static std::vector<std::string> exclusionPaths(const std::filesystem::path& root);
};
