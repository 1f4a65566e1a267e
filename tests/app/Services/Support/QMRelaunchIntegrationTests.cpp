// Relaunching through the forked helper, the pending eject argument, and
// ejecting through a recording stand-in for udisksctl.

#include "Services/Support/QMRelaunch.hpp"
#include "Services/Support/QMVolumeEject.hpp"

#include "QMAppTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the relaunch helper against a real child process and a script that records its arguments,
// then checks how the eject argument is parsed, how a device is found in mount table text, and the
// eject sequence against a fake udisksctl. The scripts leave files behind, which the tests read
// back as evidence.
TEST(QMRelaunchTests, TheHelperWaitsForTheOldProcessThenStartsTheProgramWithItsArguments) {
    qmtest::TempDir root("qm-relaunch");
    const auto record = root / "record";
    const auto program = root / "program";
    // The script writes to a .tmp file and renames it, so once record exists it is complete and
    // can be read at once.
    qmtest::writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                                   ".tmp'\n/bin/mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    pid_t old = ::fork();
    if (old == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(old, 0);
    // The first entry is the program's own path and is not passed on, so the record holds three
    // lines. Those three would be split, expanded or unquoted if a shell ever parsed them.
    const std::vector<std::string> arguments{program.string(), "a folder with spaces", "$(touch pwned)", "\"q\""};
    auto helper = QMRelaunch::startHelper(old, program, arguments);
    ASSERT_TRUE(helper);

    qmtest::spin(800ms);
    EXPECT_FALSE(fs::exists(record)) << "started while the old process still ran";
    ::kill(old, SIGTERM);  // left unreaped for a moment: a zombie counts as gone
    EXPECT_TRUE(qmtest::runUntil([&] { return fs::exists(record); }, 10000ms));
    ::waitpid(old, nullptr, 0);
    EXPECT_EQ(qmtest::readFile(record), "a folder with spaces\n$(touch pwned)\n\"q\"\n");
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(QMRelaunch::startHelper(old, "relative/program", {}));
}

TEST(QMRelaunchTests, OnlyTheFirstEjectArgumentWithAPathCounts) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(QMAppRelocator::pendingEjectVolume(Args{"Quillmere", "--qm-eject-volume", "/media/u/Disk", "--qm-eject-volume", "/x"}),
              fs::path("/media/u/Disk"));
    // The flag comes last here, with no path after it, so there is no volume.
    EXPECT_FALSE(QMAppRelocator::pendingEjectVolume(Args{"Quillmere", "--qm-eject-volume"}));
    EXPECT_FALSE(QMAppRelocator::pendingEjectVolume(Args{"Quillmere"}));
    EXPECT_FALSE(QMAppRelocator::relocateIfNeeded());
}

TEST(QMVolumeEjectTests, TheDeviceComesFromTheMountTable) {
    // The mount point is the fifth field, and the device follows the file system type after the
    // lone dash. A space is written as the octal escape \040, so the second row is /media/u/My
    // Disk.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:17 / /media/u/My\\040Disk rw,nosuid shared:2 - vfat /dev/sdb1 rw\n"
        "41 22 0:5 / /run/user/1000 rw shared:3 - tmpfs tmpfs rw\n";
    EXPECT_EQ(QMVolumeEject::blockDevice(table, "/media/u/My Disk"), "/dev/sdb1");
    EXPECT_EQ(QMVolumeEject::blockDevice(table, "/media/u/My Disk/"), "/dev/sdb1");
    // The source of this row is the word tmpfs, which is no block device.
    EXPECT_FALSE(QMVolumeEject::blockDevice(table, "/run/user/1000"));
    // Only an exact mount point matches; falling back to the enclosing file system would give
    // /dev/sda1 here.
    EXPECT_FALSE(QMVolumeEject::blockDevice(table, "/media/u"));
}

TEST(QMVolumeEjectTests, EjectingUnmountsThenPowersOffThroughUdisksctl) {
    qmtest::TempDir root("qm-eject");
    fs::create_directories(root / "bin");
    const auto log = root / "udisksctl.log";
    // Each call appends its arguments, which keeps the order of the calls. Only unmount fails, and
    // only while QM_TEST_BUSY is not empty.
    qmtest::writeFile(root / "bin/udisksctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() +
                                                  "'\n[ \"$1\" = unmount ] && [ -n \"$QM_TEST_BUSY\" ] && { echo 'target is busy'; exit 1; }\nexit 0\n");
    fs::permissions(root / "bin/udisksctl", fs::perms::owner_all);
    qmtest::writeFile(root / "mountinfo", "40 22 8:17 / /media/u/Disk rw shared:2 - vfat /dev/sdb1 rw\n");
    // PATH holds nothing but the fake's folder, so an installed udisksctl cannot be found through
    // it.
    qmtest::ScopedEnv path("PATH", (root / "bin").string());

    auto outcome = qmtest::runOnGui(QMVolumeEject::eject("/media/u/Disk", root / "mountinfo"));
    EXPECT_TRUE(outcome.ejected) << outcome.error;
    EXPECT_EQ(qmtest::readFile(log), "unmount --block-device /dev/sdb1 --no-user-interaction\n"
                                     "power-off --block-device /dev/sdb1 --no-user-interaction\n");

    qmtest::ScopedEnv busy("QM_TEST_BUSY", "1");
    outcome = qmtest::runOnGui(QMVolumeEject::eject("/media/u/Disk", root / "mountinfo"));
    EXPECT_FALSE(outcome.ejected);
    // The error is the tool's own output without its trailing newline.
    EXPECT_EQ(outcome.error, "target is busy");
    outcome = qmtest::runOnGui(QMVolumeEject::eject("/media/u/Other", root / "mountinfo"));
    EXPECT_FALSE(outcome.ejected);
}
