/*
 * Checks how a project's .swift-version file is read and kept in step with a wanted version.
 * Reading gives the first non-blank line without its outer blanks, or nothing; syncing compares
 * the wanted version with that line, and writes or deletes only on a difference.
 */
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace fs = std::filesystem;

TEST(QMSwiftVersionFile, ReadsTheFirstNonBlankLine) {
    qmtest::TempDir project;
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::optional<std::string> version;
    };
    // No content means no file at all. One invalid UTF-8 byte voids the whole file, even after a
    // readable 5.10.
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"only blanks", " \t\n\r\n  \n", std::nullopt},
        {"plain", "6.0", "6.0"},
        {"blank first line, then 5.10 between blanks, then 6.0", "\n  \n 5.10\t\n6.0\n", "5.10"},
        {"CR LF", "\r\n5.9\r\n", "5.9"},
        {"other line breaks", "\u2028\x0b\x0c\u0085 5.8 \u2029x", "5.8"},
        {"not UTF-8", "5.10\xff\n", std::nullopt},
        {"inner spaces kept", "  swift 6  \n", "swift 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's file; a file that isn't there is no error.
        fs::remove(project / ".swift-version");
        if (c.content) qmtest::writeFile(project / ".swift-version", *c.content);
        EXPECT_EQ(QMSwiftVersionFile::read(project.path()), c.version);
    }
}

TEST(QMSwiftVersionFile, AFIFOInPlaceOfTheFileReadsAsNoneWithoutWaiting) {
    qmtest::TempDir project;
    const fs::path fifo = project / ".swift-version";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs on its own thread because opening a FIFO for reading can block until a writer appears,
    // and the wait needs a limit.
    auto reading = std::async(std::launch::async, [&] { return QMSwiftVersionFile::read(project.path()); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO waits for a writer";
        // Without this, get() below would hang. With O_NONBLOCK the open fails at once if no
        // reader is there.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open return
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(reading.get(), std::nullopt);
}

TEST(QMSwiftVersionFile, SyncWritesOnlyWhatDiffersAndDeletesForNoVersion) {
    qmtest::TempDir project;
    const fs::path file = project / ".swift-version";

    qmtest::writeFile(file, "6.0\nmore lines\n");
    // Only the first line counts, so the lines after it survive.
    EXPECT_FALSE(QMSwiftVersionFile::sync("6.0", project.path()));
    EXPECT_EQ(qmtest::readFile(file), "6.0\nmore lines\n");

    EXPECT_TRUE(QMSwiftVersionFile::sync("6.1", project.path()));
    EXPECT_EQ(qmtest::readFile(file), "6.1\n");

    EXPECT_TRUE(QMSwiftVersionFile::sync(" 6.1", project.path()));  // never equal to a trimmed line
    EXPECT_EQ(qmtest::readFile(file), " 6.1\n");

    // An empty version means none: the file goes, and true reports the change. With no file left,
    // the next call returns false.
    EXPECT_TRUE(QMSwiftVersionFile::sync("", project.path()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(QMSwiftVersionFile::sync(std::nullopt, project.path()));

    // An unreachable folder: the write fails quietly.
    EXPECT_TRUE(QMSwiftVersionFile::sync("6.0", project / "gone"));
    EXPECT_FALSE(fs::exists(project / "gone"));
}
