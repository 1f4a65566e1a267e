#include "Core/Process/QMUsableCores.hpp"

#include "Core/Files/QMAtomicFile.hpp"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

namespace qm::cores {

namespace {

namespace fs = std::filesystem;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> number(std::string_view text) {
    text = trimmed(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::size_t> wholeCores(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<std::size_t>((quota + period - 1) / period);
}

std::optional<std::string> readSmall(const fs::path& path, std::size_t limit = 64 * 1024) {
    std::error_code ignored;
    return qm::file::readBounded(path, limit, ignored);
}

std::vector<std::string_view> fields(std::string_view line, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = line.find(separator);
        out.push_back(line.substr(0, at));
        if (at == std::string_view::npos) return out;
        line.remove_prefix(at + 1);
    }
}

// Whether the comma-separated list names `item`.
bool lists(std::string_view list, std::string_view item) {
    for (auto entry : fields(list, ',')) if (entry == item) return true;
    return false;
}

// The folder of a control group: the mount point of its hierarchy, with the
// group's path below the mount's own root.
fs::path groupFolder(std::string_view mountPoint, std::string_view mountRoot, std::string_view group) {
    if (mountRoot != "/" && group.substr(0, mountRoot.size()) == mountRoot)
        group.remove_prefix(mountRoot.size());
    else if (mountRoot != "/")
        group = "/";
    fs::path folder(mountPoint);
    const auto relative = fs::path(group).relative_path();
    return relative.empty() ? folder : folder / relative;
}

// The least quota read by `read` in `folder` and the folders above it, up to
// and including `top`.
template <class Read>
std::optional<std::size_t> leastUpTo(fs::path folder, const fs::path& top, Read read) {
    std::optional<std::size_t> least;
    for (int depth = 0; depth < 64; ++depth) {
        if (auto cores = read(folder)) least = least ? std::min(*least, *cores) : *cores;
        if (folder == top || !folder.has_relative_path()) break;
        const auto parent = folder.parent_path();
        if (parent == folder || parent.native().size() < top.native().size()) break;
        folder = parent;
    }
    return least;
}

}  // namespace

std::optional<std::size_t> quotaFromCPUMax(std::string_view cpuMax) {
    const auto parts = fields(trimmed(cpuMax), ' ');
    if (parts.empty() || parts[0] == "max") return std::nullopt;
    const auto quota = number(parts[0]);
    const auto period = parts.size() > 1 ? number(parts[1]) : std::optional<std::int64_t>(100000);
    if (!quota || !period) return std::nullopt;
    return wholeCores(*quota, *period);
}

std::optional<std::size_t> quotaFromCFS(std::string_view quota, std::string_view period) {
    const auto q = number(quota);
    const auto p = number(period);
    if (!q || !p) return std::nullopt;
    return wholeCores(*q, *p);
}

namespace {

// The quota, and whether the tables it comes from could be read.
std::pair<bool, std::optional<std::size_t>> readQuota() {
    const auto groups = readSmall("/proc/self/cgroup");
    // A host with many containers' mounts lists thousands of lines.
    const auto mounts = readSmall("/proc/self/mountinfo", 4 << 20);
    if (!groups || !mounts) return {false, std::nullopt};
    return {true, controlGroupQuota(*groups, *mounts)};
}

}  // namespace

std::optional<std::size_t> controlGroupQuota() { return readQuota().second; }

std::optional<std::size_t> controlGroupQuota(std::string_view groups, std::string_view mounts) {
    // This process's group in the unified hierarchy, and in the v1 hierarchy
    // that has the CPU controller.
    std::optional<std::string_view> unifiedGroup, cpuGroup;
    for (auto line : fields(groups, '\n')) {
        const auto parts = fields(line, ':');
        if (parts.size() < 3) continue;
        const auto path = line.substr(parts[0].size() + parts[1].size() + 2);
        if (parts[0] == "0" && parts[1].empty()) unifiedGroup = path;
        else if (lists(parts[1], "cpu")) cpuGroup = path;
    }
    std::optional<std::size_t> least;
    const auto keep = [&least](std::optional<std::size_t> cores) {
        if (cores) least = least ? std::min(*least, *cores) : *cores;
    };
    // mountinfo: id parent major:minor root mount-point options ... - type source super-options
    for (auto line : fields(mounts, '\n')) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto before = fields(line.substr(0, dash), ' ');
        const auto after = fields(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        const auto root = before[3];
        const auto mountPoint = before[4];
        if (mountPoint.find('\\') != std::string_view::npos) continue;  // an escaped name: not a usual mount
        if (after[0] == "cgroup2" && unifiedGroup) {
            const auto folder = groupFolder(mountPoint, root, *unifiedGroup);
            keep(leastUpTo(folder, fs::path(mountPoint), [](const fs::path& at) -> std::optional<std::size_t> {
                auto text = readSmall(at / "cpu.max");
                return text ? quotaFromCPUMax(*text) : std::nullopt;
            }));
        } else if (after[0] == "cgroup" && cpuGroup && lists(after[2], "cpu")) {
            const auto folder = groupFolder(mountPoint, root, *cpuGroup);
            keep(leastUpTo(folder, fs::path(mountPoint), [](const fs::path& at) -> std::optional<std::size_t> {
                auto quota = readSmall(at / "cpu.cfs_quota_us");
                auto period = readSmall(at / "cpu.cfs_period_us");
                return quota && period ? quotaFromCFS(*quota, *period) : std::nullopt;
            }));
        }
    }
    return least;
}

std::size_t allowedCPUs() {
    // Sized for machines of any size: CPU_ALLOC grows past the fixed set's 1,024.
    for (int count = 1024; count <= 1 << 20; count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int allowed = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return static_cast<std::size_t>(std::max(1, allowed));
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    return 1;
}

std::size_t usable() {
    std::size_t cores = allowedCPUs();
    // The quota is read once it can be: it is set by whoever starts the process
    // and seldom changes while it runs (the affinity may, and is asked each time).
    static std::mutex mutex;
    static bool read = false;
    static std::optional<std::size_t> quota;
    {
        std::lock_guard lock(mutex);
        if (!read) std::tie(read, quota) = readQuota();
        if (quota) cores = std::min(cores, *quota);
    }
    return std::max<std::size_t>(cores, 1);
}

}  // namespace qm::cores
