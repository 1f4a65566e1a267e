/*
 * Checks how project folders are classed as reachable, missing or on an unmounted volume, and how
 * Linux mount information is parsed. The classification tests install a fixed mount table through
 * a scoped override, so their answers rest on the listed mount points and media roots and not on
 * the machine's own disks. Small helpers turn paths into projects and back, so that filtered lists
 * can be compared by path and order.
 */
#include "Platform/QMMountTable.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using QMProjectReachability::Status;

namespace {

// The id is random, so two projects on one path still differ; the name is the last path component.
QMProject projectAt(const fs::path& path) {
    QMProject project;
    project.id = QMUUID::random();
    project.name = path.filename().string();
    project.path = path;
    return project;
}

std::vector<fs::path> paths(const std::vector<QMProject>& projects) {
    std::vector<fs::path> result;
    for (const auto& project : projects) result.push_back(project.path);
    return result;
}

TEST(QMProjectReachability, StatusOfFoldersOnAndOffVolumes) {
    qmtest::TempDir dir;
    const std::string media = (dir.path() / "media").string();
    fs::create_directories(dir.path() / "media" / "Mounted");
    // The override must stay a named local: a temporary would end before the first query. The
    // first list holds mount points, the second the roots under which volumes appear.
    const QMMountTable::ScopedOverride table(std::make_shared<QMFixedMountTable>(
        std::vector<std::string>{"/", "/Volumes/Work", media + "/Mounted"},
        std::vector<std::string>{media, "/Volumes"}));

    // Below a media root, the next path component names the volume. "/Volumes/Backup/web" gives
    // "Backup" because "/Volumes/Backup" is not in the mount list, while "/Volumes/Work" is, so
    // its absent folder is merely missing. "/Volumes/" names no volume and "/srv" lies under no
    // media root, so both are missing too.
    const std::pair<fs::path, Status> cases[] = {
        {dir.path(), Status::reachable()},
        {"/Volumes/Backup/web", Status::volumeUnmounted("Backup")},
        {"/Volumes/Backup", Status::volumeUnmounted("Backup")},
        {"/Volumes/Work/web", Status::missing()},  // the volume is there, the folder is not
        {"/Volumes/", Status::missing()},
        {"/srv/no-such-project", Status::missing()},
        {media + "/USB-Stick/api", Status::volumeUnmounted("USB-Stick")},
        {media + "/Mounted/api", Status::missing()},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(QMProjectReachability::status(path), expected);
        EXPECT_EQ(QMProjectReachability::isReachable(projectAt(path)), expected.isReachable());
    }

    // Both kinds of unreachable project are kept, in the order given.
    const auto unreachable = QMProjectReachability::unreachable(
        {projectAt(dir.path()), projectAt("/Volumes/Backup/web"), projectAt("/srv/no-such-project")});
    EXPECT_EQ(paths(unreachable), (std::vector<fs::path>{"/Volumes/Backup/web", "/srv/no-such-project"}));
}

TEST(QMProjectReachability, IsMountPointIgnoresATrailingSlash) {
    // The match is exact once a trailing slash is dropped: neither the parent nor a folder inside
    // the mount counts. "/" must survive that trimming.
    const QMMountTable::ScopedOverride table(std::make_shared<QMFixedMountTable>(
        std::vector<std::string>{"/", "/media/me/Backup"}, std::vector<std::string>{}));
    EXPECT_TRUE(QMProjectReachability::isMountPoint("/"));
    EXPECT_TRUE(QMProjectReachability::isMountPoint("/media/me/Backup"));
    EXPECT_TRUE(QMProjectReachability::isMountPoint("/media/me/Backup/"));
    EXPECT_FALSE(QMProjectReachability::isMountPoint("/media/me"));
    EXPECT_FALSE(QMProjectReachability::isMountPoint("/media/me/Backup/web"));
}

TEST(QMProjectReachability, TextsOfEachStatus) {
    EXPECT_EQ(Status::reachable().shortLabel(), std::nullopt);
    EXPECT_EQ(Status::reachable().stoppedLogLine(), std::nullopt);
    EXPECT_EQ(Status::missing().shortLabel(), "Missing");
    EXPECT_EQ(Status::missing().stoppedLabel(), "Stopped \u2014 the project folder is missing");
    EXPECT_EQ(Status::missing().stoppedLogLine(), "[Server stopped: the project folder is missing]");
    // The volume name travels inside the status and shows up in the longer texts, but not in the
    // short label.
    const auto unmounted = Status::volumeUnmounted("Backup");
    EXPECT_EQ(unmounted.shortLabel(), "Disconnected");
    EXPECT_EQ(unmounted.stoppedLabel(), "Stopped \u2014 \u201CBackup\u201D isn\u2019t connected");
    EXPECT_EQ(unmounted.stoppedLogLine(), "[Server stopped: \u201CBackup\u201D was disconnected]");

    EXPECT_STREQ(QMProjectUnreachableError("Shop", Status::missing()).what(),
                 "Shop's folder is missing. It may have been moved or deleted.");
    EXPECT_STREQ(QMProjectUnreachableError("Shop", unmounted).what(),
                 "Shop lives on \u201CBackup\u201D, which isn't connected.");
    // A reachable status gives the error nothing to describe.
    EXPECT_EQ(QMProjectUnreachableError("Shop", Status::reachable()).description(), std::nullopt);
}

TEST(QMProjectReachability, ProjectsOnAVolume) {
    // "/Volumes/Backup2/web" shares the text prefix but not the path component, so it must not
    // match. The project at the volume's own root is left out as well, and "a/b/../c" comes back
    // as it was written.
    const std::vector<QMProject> projects = {projectAt("/Volumes/Backup/web"), projectAt("/Volumes/Backup2/web"),
                                             projectAt("/Volumes/Backup"), projectAt("/Volumes/Backup/a/b/../c"),
                                             projectAt("/home/me/web")};
    EXPECT_EQ(paths(QMProjectReachability::projects(projects, "/Volumes/Backup")),
              (std::vector<fs::path>{"/Volumes/Backup/web", "/Volumes/Backup/a/b/../c"}));
    EXPECT_EQ(paths(QMProjectReachability::projects(projects, "/Volumes/Backup/")),
              (std::vector<fs::path>{"/Volumes/Backup/web", "/Volumes/Backup/a/b/../c"}));
    // Every path here lies below "/", yet the root yields no projects.
    EXPECT_TRUE(QMProjectReachability::projects(projects, "/").empty());
}

TEST(QMLinuxMountTable, ReadsMountPointsOfMountInfo) {
    // The mount point is the fifth field. The kernel writes special characters in octal, so \040
    // becomes a space and \134 a backslash. The last line has too few fields and is skipped
    // without spoiling the others.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "45 22 0:40 / /proc rw,nosuid shared:13 - proc proc rw\n"
        "301 22 8:17 / /media/me/My\\040Disk rw,nosuid,nodev - vfat /dev/sdb1 rw\n"
        "302 22 8:18 / /mnt/back\\134slash rw - ext4 /dev/sdb2 rw\n"
        "garbage\n";
    EXPECT_EQ(QMLinuxMountTable::parseMountInfo(text),
              (std::vector<std::string>{"/", "/proc", "/media/me/My Disk", "/mnt/back\\slash"}));

    qmtest::TempDir dir;
    qmtest::writeFile(dir.path() / "mountinfo", text);
    // The user name "me" shapes the first media root, "/media/me".
    const QMLinuxMountTable table(dir.path() / "mountinfo", "me");
    EXPECT_EQ(table.mountPoints().size(), 4u);
    EXPECT_EQ(table.mediaRoots().front(), "/media/me");
    // The real table of this process always holds the root.
    const auto live = QMLinuxMountTable().mountPoints();
    EXPECT_NE(std::find(live.begin(), live.end(), "/"), live.end());
}

}  // namespace
