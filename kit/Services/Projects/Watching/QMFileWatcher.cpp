/*
 * Turns raw file events below a folder into batches of Swift source changes. The folder is
 * resolved first, then a platform watcher is started with a folder-name filter and a handler. The
 * handler puts each reported path through the source test and yields the survivors into a stream
 * shared with the returned reading end.
 */
#include "Services/Projects/Watching/QMFileWatcher.hpp"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool isExcludedName(std::string_view name) {
    return std::find(QMFileWatcher::excludedDirectories.begin(), QMFileWatcher::excludedDirectories.end(), name) !=
           QMFileWatcher::excludedDirectories.end();
}

}  // namespace

QMFileWatcher::Changes QMFileWatcher::sourceChanges(const fs::path& folder, double latency,
                                                    const WatcherFactory& makeWatcher) {
    auto stream = std::make_shared<QMAsyncStream<Batch>>();
    // Resolved before use because isSourceChange compares paths as text; the watcher and the
    // handler get the same root.
    const fs::path root = canonicalRoot(folder);
    auto watcher = makeWatcher ? makeWatcher() : nullptr;
    if (!watcher) {
        stream->finish();
        return Changes(stream, nullptr);
    }
    // Hidden folders can never hold a source change; nor can the excluded ones.
    auto skipsFolder = [](const std::string& name) { return isExcludedName(name) || name.rfind('.', 0) == 0; };
    // The handler holds its own share of the stream, so a late call still has a stream to yield
    // into.
    auto handler = [stream, root](std::vector<std::string> paths) {
        Batch batch;
        for (const auto& path : paths)
            if (isSourceChange(path, root)) batch.emplace_back(path);
        if (!batch.empty()) stream->yield(std::move(batch));
    };
    if (!watcher->start(root, latency, skipsFolder, handler)) {
        stream->finish();
        return Changes(stream, nullptr);
    }
    return Changes(stream, std::move(watcher));
}

bool QMFileWatcher::isSourceChange(std::string_view path, const fs::path& root) {
    const std::string rootPath = root.string();
    if (path.substr(0, rootPath.size()) != rootPath) return false;
    std::string_view rest = path.substr(rootPath.size());
    // The root must end at a folder boundary: /p/App is not below /p/Ap.
    if (!rest.empty() && rest.front() != '/' && !rootPath.ends_with('/')) return false;

    // With root /p/App, the path /p/App/Sources/A.swift leaves the parts Sources and A.swift.
    // Empty parts from leading or doubled slashes are dropped, so front() below never meets an
    // empty part.
    std::vector<std::string_view> parts;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty()) return false;
    const auto file = parts.back();
    if (!file.ends_with(".swift") || file.front() == '.') return false;
    // The last part is the file itself, tested above, so the loop stops one short and looks at the
    // folders alone.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (isExcludedName(parts[i]) || parts[i].front() == '.') return false;
    return true;
}

fs::path QMFileWatcher::canonicalRoot(const fs::path& folder) {
    std::error_code ec;
    auto real = fs::canonical(folder, ec);
    if (ec) return folder;
    return real;
}

std::vector<std::string> QMFileWatcher::exclusionPaths(const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto name : excludedDirectories) paths.push_back((root / name).string());
    return paths;
}
