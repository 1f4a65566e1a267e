/*
 * Guesses the cost of the next build by comparing modification and change dates, without opening a
 * file or running a tool. expectation first looks for the built executable, then takes the newest
 * date among the build state's files and holds the compiler and Package.resolved against it.
 * compilerURL finds the compiler path that a caller can pass in. Missing files are never an error:
 * each one just drops out of the comparison or ends it early.
 */
#include "Services/Projects/Files/QMBuildExpectation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Nanoseconds = std::int64_t;

// Whole nanoseconds keep the order of files written within the same second. The cast comes before
// the multiplication so that it is done in 64 bits.
Nanoseconds toNanoseconds(const struct timespec& t) {
    return static_cast<Nanoseconds>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// An installer may keep a file's old modification date, but the change date still moves when the
// file arrives; latest covers both.
struct Dates {
    Nanoseconds modified;
    Nanoseconds latest;
};

// Content and metadata change dates of the item behind `path`, links followed.
std::optional<Dates> dates(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const Nanoseconds modified = toNanoseconds(info.st_mtim);
    const Nanoseconds changed = toNanoseconds(info.st_ctim);
    return Dates{modified, std::max(modified, changed)};
}

// Modification date of the item itself (a final link is not followed); none
// for a real folder.
std::optional<Nanoseconds> ownModificationDate(const fs::path& path) {
    // With lstat a debug or release link is dated by itself and not by the folder it points to.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    return toNanoseconds(info.st_mtim);
}

// A link whose target is gone counts as existing too.
bool itemExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

}  // namespace

QMBuildExpectation QMBuildExpectation::expectation(const fs::path& projectFolder, const std::string& executableTarget,
                               QMServerLaunchOptions::BuildConfiguration configuration,
                               const std::optional<fs::path>& compiler) {
    const fs::path build = projectFolder / ".build";
    const std::string config =
        configuration == QMServerLaunchOptions::BuildConfiguration::release ? "release" : "debug";

    const auto product = dates(build / config / executableTarget);
    if (!product) return QMBuildExpectation::firstBuild;

    // The mark starts at the executable and only rises. With the executable at 100 and build.db at
    // 140, a compiler dated 120 is not newer and does not count as changed.
    Nanoseconds newestState = product->modified;
    for (const fs::path& item : {build / "out" / "Intermediates.noindex" / "XCBuildData" / "build.db",
                                 build / "build.db", build / config}) {
        if (const auto date = ownModificationDate(item)) newestState = std::max(newestState, *date);
    }

    // Tested before the dependencies, so a new compiler is the answer when both have changed.
    if (compiler) {
        if (const auto compilerDates = dates(*compiler); compilerDates && compilerDates->latest > newestState)
            return QMBuildExpectation::toolchainChanged;
    }
    // Only the modification date counts here, so a mere change of permissions doesn't look like
    // new dependencies. Equal dates count as unchanged.
    if (const auto resolved = dates(projectFolder / "Package.resolved"); resolved && resolved->modified > newestState)
        return QMBuildExpectation::dependenciesChanged;
    return QMBuildExpectation::incremental;
}

std::optional<fs::path> QMBuildExpectation::compilerURL(const std::optional<fs::path>& toolchainPath,
                                    const std::map<std::string, std::string>& environment,
                                    const fs::path& defaultSwift) {
    if (toolchainPath) return *toolchainPath / "usr" / "bin" / "swift-frontend";

    std::vector<fs::path> candidates;
    // An empty variable counts as unset. A set one is binding: if neither path under it exists the
    // answer is none, without falling back to defaultSwift.
    if (const auto it = environment.find("DEVELOPER_DIR"); it != environment.end() && !it->second.empty()) {
        const fs::path developer = it->second;
        candidates.push_back(developer / "Toolchains" / "XcodeDefault.xctoolchain" / "usr" / "bin" / "swift-frontend");
        candidates.push_back(developer / "usr" / "bin" / "swift-frontend");
    } else {
        // The default toolchain's `swift` is usually a link into the
        // installed toolchain; its compiler lies beside the real file.
        std::error_code ec;
        // canonical fails when the file doesn't exist; none then makes expectation skip its
        // toolchain test.
        const fs::path real = fs::canonical(defaultSwift, ec);
        if (ec) return std::nullopt;
        candidates.push_back(real.parent_path() / "swift-frontend");
    }
    for (const auto& candidate : candidates)
        if (itemExists(candidate)) return candidate;
    return std::nullopt;
}

