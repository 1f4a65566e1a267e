#include "Core/Process/QMUsableCores.hpp"
#include "Daemon/Transport/QMWorkerPool.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

TEST(QMUsableCores, AQuotaCountsTheWholeProcessorsItGrants) {
    const std::vector<std::tuple<std::string, std::optional<std::size_t>>> cpuMax = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},  // a part of a core is a core more
        {"50000 100000\n", 1},
        {"100000\n", 1},         // the period left at its default
        {"0 100000\n", std::nullopt},
        {"garbage\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, cores] : cpuMax) EXPECT_EQ(qm::cores::quotaFromCPUMax(text), cores) << text;
    EXPECT_EQ(qm::cores::quotaFromCFS("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(qm::cores::quotaFromCFS("300000\n", "100000\n"), 3u);
    EXPECT_EQ(qm::cores::quotaFromCFS("x", "100000"), std::nullopt);
}

// The least quota on the way from the process's group up to its hierarchy's
// top counts, in a unified hierarchy and in a version 1 CPU hierarchy alike.
TEST(QMUsableCores, TheLeastQuotaOnTheWayUpTheGroupsCounts) {
    qmtest::TempDir root;
    const auto unified = root.path() / "unified";
    const auto v1 = root.path() / "cpu,cpuacct";
    write(unified / "cpu.max", "max 100000\n");
    write(unified / "user.slice" / "cpu.max", "300000 100000\n");
    write(unified / "user.slice" / "app.scope" / "cpu.max", "max 100000\n");
    write(v1 / "cpu.cfs_quota_us", "-1\n");
    write(v1 / "cpu.cfs_period_us", "100000\n");
    write(v1 / "box" / "cpu.cfs_quota_us", "150000\n");
    write(v1 / "box" / "cpu.cfs_period_us", "100000\n");
    const std::string mounts =
        "22 1 0:21 / /proc rw - proc proc rw\n"
        "30 22 0:26 / " + unified.string() + " rw - cgroup2 cgroup2 rw\n"
        "33 22 0:30 / " + v1.string() + " rw - cgroup cgroup rw,cpu,cpuacct\n";

    EXPECT_EQ(qm::cores::controlGroupQuota("0::/user.slice/app.scope\n", mounts), 3u);
    EXPECT_EQ(qm::cores::controlGroupQuota("1:cpu,cpuacct:/box\n0::/user.slice/app.scope\n", mounts), 2u);
    EXPECT_EQ(qm::cores::controlGroupQuota("0::/\n", mounts), std::nullopt);
    EXPECT_EQ(qm::cores::controlGroupQuota("1:cpu,cpuacct:/\n", mounts), std::nullopt);
    // A group namespace shows the process at the top of its own hierarchy.
    const std::string namespaced = "30 22 0:26 /user.slice/app.scope " + (unified / "user.slice" / "app.scope").string() +
                                   " rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(qm::cores::controlGroupQuota("0::/\n", namespaced), std::nullopt);
    EXPECT_EQ(qm::cores::controlGroupQuota("", ""), std::nullopt);
}

// Pinned to one processor, the calling thread counts one, and the connection
// threads are sized by it rather than by the machine.
TEST(QMUsableCores, AThreadPinnedToOneProcessorSizesItsPoolsByIt) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
        if (CPU_ISSET(cpu, &before)) first = cpu;
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto allowed = qm::cores::allowedCPUs();
    const auto usable = qm::cores::usable();
    const auto workers = QMWorkerPool::defaultWorkerCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(allowed, 1u);
    EXPECT_EQ(usable, 1u);
    EXPECT_EQ(workers, 1u);
    EXPECT_EQ(qm::cores::allowedCPUs(), static_cast<std::size_t>(CPU_COUNT(&before)));
}
