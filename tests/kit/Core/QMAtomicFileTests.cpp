/*
 * Checks how files are written so that readers see them whole, and how remains of interrupted
 * writes are found and removed. The helpers stage the state on disk: leftover() makes a temporary
 * file of a chosen age, and HeldFile locks one as a working writer would. Cleaning depends on
 * name, age and lock together, so the tests vary one of these at a time. The rest covers new files
 * with a given mode, files that get their name only after their bytes are written, and reads with
 * a size limit.
 */
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMUUID.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A well-formed UUID: temporary names count as such only if they end in one.
const std::string uuid = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// A temporary file as a killed writer leaves it: complete or not, and a while ago.
fs::path leftover(const fs::path& folder, const std::string& name, std::chrono::seconds age = std::chrono::hours(1)) {
    // The depth test passes folders it has not created, so this relies on writeFile making them.
    qmtest::writeFile(folder / name, "half a write");
    // Must follow the write, which sets the time to now. The default age of an hour makes the file
    // old enough to be removed.
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
    return folder / name;
}

// A writer still at work: its temporary file open and locked.
class HeldFile {
public:
    // A flock lock belongs to the open file, not to the process, so code in this same test that
    // opens the path again finds it locked. Opening for reading is enough to take an exclusive
    // lock.
    explicit HeldFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) { ::flock(fd_, LOCK_EX); }
    // Closing the descriptor releases the lock; the file itself stays.
    ~HeldFile() { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

TEST(QMAtomicFile, TemporaryNames) {
    // Two forms count: ".NAME.tmp-UUID" and ".qm-tmp-NAME-UUID". The refused names each lack one
    // part: the leading dot, a real UUID, the file's name, or the hyphen before the UUID.
    const std::pair<std::string, bool> names[] = {
        {".config.json.tmp-" + uuid, true},
        {".config.json.tmp-" + QMUUID::random().uuidString(), true},
        {".qm-tmp-.env-" + uuid, true},  // the .env writer's older form
        {"config.json.tmp-" + uuid, false},
        {".config.json.tmp-not-a-uuid", false},
        {".tmp-" + uuid, false},
        {".config.json.tmp" + uuid, false},
        {".qm-tmp--" + uuid, false},
        {"config.json", false},
    };
    for (const auto& [name, expected] : names) EXPECT_EQ(qm::file::isTemporaryName(name), expected) << name;
    // With a second argument the temporary name must also belong to that file, which keeps a write
    // to one file from removing what belongs to another.
    EXPECT_TRUE(qm::file::isTemporaryName(".config.json.tmp-" + uuid, "config.json"));
    EXPECT_FALSE(qm::file::isTemporaryName(".config.json.tmp-" + uuid, "sidebar.json"));
    EXPECT_TRUE(qm::file::isTemporaryName(".qm-tmp-.env-" + uuid, ".env"));
    EXPECT_FALSE(qm::file::isTemporaryName(".qm-tmp-.env-" + uuid, ".gitignore"));
}

TEST(QMAtomicFile, AWriteRemovesWhatKilledWritersOfTheSameFileLeft) {
    qmtest::TempDir dir;
    const auto target = dir / "config.json";
    const auto killed = leftover(dir.path(), ".config.json.tmp-" + uuid);
    const auto older = leftover(dir.path(), ".qm-tmp-config.json-" + QMUUID::random().uuidString());
    const auto busy = leftover(dir.path(), ".config.json.tmp-" + QMUUID::random().uuidString());
    const auto fresh = leftover(dir.path(), ".config.json.tmp-" + QMUUID::random().uuidString(), std::chrono::seconds(0));
    const auto otherFile = leftover(dir.path(), ".sidebar.json.tmp-" + uuid);
    const auto lookalike = leftover(dir.path(), ".config.json.tmp-notes");
    // Stays in scope until the test ends, so the lock is held during the write and its cleaning.
    // This file is an hour old like the removed ones, so only the lock can save it.
    HeldFile writing(busy);

    qm::file::writeAtomically(target, "{}");
    EXPECT_EQ(qmtest::readFile(target), "{}");
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(busy));       // a writer holds it
    EXPECT_TRUE(fs::exists(fresh));      // just made: its writer may not hold it yet
    EXPECT_TRUE(fs::exists(otherFile));  // another file's, cleaned when that one is written
    EXPECT_TRUE(fs::exists(lookalike));
    // Nothing of the write itself is left behind.
    std::size_t entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    // config.json itself and the four files that had to stay: busy, fresh, otherFile and
    // lookalike.
    EXPECT_EQ(entries, 5u);
}

TEST(QMAtomicFile, AFolderIsClearedDownToTheDepthAsked) {
    qmtest::TempDir dir;
    const auto top = leftover(dir.path(), ".config.json.tmp-" + uuid);
    const auto one = leftover(dir / "package-snapshots", ".x.resolved.tmp-" + uuid);
    const auto two = leftover(dir / "package-snapshots" / uuid, ".a.resolved.tmp-" + uuid);
    const auto three = leftover(dir / "a" / "b" / "c", ".deep.tmp-" + uuid);
    const auto keep = leftover(dir.path(), "notes.txt");
    // The link sits directly in the top folder. If links were followed, .deep.tmp would be reached
    // at depth 1 and removed.
    fs::create_directory_symlink(dir / "a" / "b" / "c", dir / "link");

    // Depth 0 is the folder itself, so 2 reaches package-snapshots and the UUID folder in it, but
    // not a/b/c at depth 3. The result is the number of files removed; notes.txt is old enough but
    // has no temporary name.
    EXPECT_EQ(qm::file::removeLeftoverTemporariesBelow(dir.path(), 2), 3u);
    EXPECT_FALSE(fs::exists(top));
    EXPECT_FALSE(fs::exists(one));
    EXPECT_FALSE(fs::exists(two));
    EXPECT_TRUE(fs::exists(three));  // below the depth, also through the link
    EXPECT_TRUE(fs::exists(keep));
}

TEST(QMAtomicFile, ANewFileAppearsWholeWithItsModeAndATakenNameIsReplaced) {
    qmtest::TempDir dir;
    const auto file = dir / "message.eml";
    const std::string big(256 * 1024, 'x');
    // Table: what is written, then what the folder holds.
    for (const std::string& bytes : {std::string("first"), big, std::string()}) {
        // The same name is written three times, so the second and third rounds replace a file.
        // Going from 256 KiB to nothing would show any bytes left over from the longer content.
        qm::file::writeNewAtomicallyUnflushed(file, bytes, 0600);
        EXPECT_EQ(qmtest::readFile(file), bytes);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask drops the file type bits that st_mode also holds.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u) << "a temporary file was left beside it";
    }
    // A folder that is not there: the write fails and leaves nothing.
    EXPECT_THROW(qm::file::writeNewAtomicallyUnflushed(dir / "missing" / "a.eml", "x", 0600), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(QMAtomicFile, BytesWrittenAheadChangeTheFolderOnlyOnceNamedAndATakenNameIsLeftAlone) {
    qmtest::TempDir dir;
    const auto file = dir / "message.eml";
    const std::string bytes(100 * 1024, 'm');
    // The path given here tells where the bytes will live, but the name is not used yet. An empty
    // result means that the file system cannot do this, which skips the test instead of failing
    // it.
    auto unnamed = qm::file::UnnamedFile::write(file, bytes, 0600);
    if (!unnamed) GTEST_SKIP() << "this file system keeps no files without a name";
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the folder shows the file before it is named";
    ASSERT_TRUE(unnamed->name(file));
    EXPECT_EQ(qmtest::readFile(file), bytes);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A name that is taken stays with its file; the bytes go with the object.
    {
        // Writing succeeds although the name is taken; only name() returns false. This differs
        // from writeNewAtomicallyUnflushed, which replaces the file. The inner scope destroys the
        // object before the folder is counted.
        auto other = qm::file::UnnamedFile::write(file, "other", 0600);
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->name(file));
    }
    EXPECT_EQ(qmtest::readFile(file), bytes);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // A folder that is not there holds no file: none, and nothing is made.
    EXPECT_FALSE(qm::file::UnnamedFile::write(dir / "missing" / "a.eml", "x", 0600));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(QMAtomicFile, BoundedReadsTakeFilesUpToTheLimitWhole) {
    qmtest::TempDir dir;
    std::string big(200'000, 'x');
    // A single different byte far inside the file shows up blocks that are lost, repeated or out
    // of order, which a run of equal bytes would hide.
    big[123'456] = 'y';
    // The limit is inclusive: "abc" with 3 is read and "abcd" with 3 is refused. An empty file
    // passes even with a limit of 0.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0}, {"", 10}, {"a", 0}, {"abc", 3}, {"abcd", 3}, {big, big.size()}, {big, big.size() - 1}, {big, 1'000'000}};
    for (const auto& [contents, limit] : cases) {
        qmtest::writeFile(dir / "file", contents);
        std::error_code error;
        const auto read = qm::file::readBounded(dir / "file", limit, error);
        if (contents.size() <= limit) {
            EXPECT_EQ(read, std::optional<std::string>(contents)) << limit;
            EXPECT_FALSE(error);
        } else {
            // Too long a file gives no content at all, not its first bytes, so a caller cannot
            // take a part for the whole.
            EXPECT_EQ(read, std::nullopt) << limit;
            EXPECT_EQ(error, std::make_error_code(std::errc::file_too_large)) << limit;
        }
    }
    // A file whose length says 0 while it has content is read whole too.
    std::error_code error;
    const auto status = qm::file::readBounded("/proc/self/status", 1 << 20, error);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Name:"), std::string::npos);
    // The reported length of 0 would pass a check made before reading, so the limit must also hold
    // for the bytes actually read.
    EXPECT_EQ(qm::file::readBounded("/proc/self/status", 8, error), std::nullopt);
    EXPECT_EQ(error, std::make_error_code(std::errc::file_too_large));
    // The error still holds file_too_large from the call before, so this also shows that a new
    // failure overwrites it.
    EXPECT_EQ(qm::file::readBounded(dir.path(), 10, error), std::nullopt);
    EXPECT_EQ(error, std::make_error_code(std::errc::is_a_directory));
}
