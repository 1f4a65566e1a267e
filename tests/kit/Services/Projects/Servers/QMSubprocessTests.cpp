/*
 * Checks the small rules around running a tool: which line of captured output is worth showing,
 * when a result counts as a success, which swift binary a toolchain folder or the PATH leads to,
 * and how invalid UTF-8 is decoded. No process is started here. Results are filled in by hand, and
 * the PATH lookup runs against a temporary folder.
 */
#include "Core/Text/QMLossyUTF8.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

TEST(QMSubprocessResult, LastMeaningfulLine) {
    const auto line = [](std::string output) {
        QMSubprocess::Result result;
        result.output = std::move(output);
        return result.lastMeaningfulLine();
    };
    EXPECT_EQ(line("word\n  done\t\n\n   \n"), "done");
    EXPECT_EQ(line(""), std::nullopt);
    EXPECT_EQ(line(" \t\n\r\n  "), std::nullopt);
    EXPECT_EQ(line("first\r\nsecond\r\n"), "second");
    // Vertical tab and form feed end a line as well, so this is three lines and not one.
    EXPECT_EQ(line("a\vb\fc"), "c");
    // Unicode line and paragraph separators and NEL break lines too.
    EXPECT_EQ(line("one\xE2\x80\xA8two\xE2\x80\xA9three\xC2\x85  four  "), "four");
    EXPECT_EQ(line("error: x.swift:3: expected '}'\n"), "error: x.swift:3: expected '}'");
}

TEST(QMSubprocessResult, Succeeded) {
    // A default Result already counts as succeeded. Each copy below changes one field, which shows
    // that either one alone is enough to make it fail.
    QMSubprocess::Result ok;
    EXPECT_TRUE(ok.succeeded());
    auto timedOut = ok;
    timedOut.timedOut = true;
    EXPECT_FALSE(timedOut.succeeded());
    auto failed = ok;
    failed.status = 2;
    EXPECT_FALSE(failed.succeeded());
}

TEST(QMSwiftExecutable, ToolchainPaths) {
    EXPECT_EQ(QMSwiftExecutable::url(std::filesystem::path("/opt/swift-6.0")),
              std::filesystem::path("/opt/swift-6.0/usr/bin/swift"));
    // The default: the swift on PATH, else /usr/bin/swift.
    qmtest::TempDir dir;
    {
        // This folder is not created, so the search comes up empty. The block ends the override
        // before PATH is set again below.
        qmtest::ScopedEnv path("PATH", (dir / "empty").string());
        EXPECT_EQ(QMSwiftExecutable::url(std::nullopt), std::filesystem::path("/usr/bin/swift"));
    }
    qmtest::writeFile(dir / "bin/swift", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "bin/swift", std::filesystem::perms::owner_all);
    qmtest::ScopedEnv path("PATH", (dir / "empty").string() + ":" + (dir / "bin").string());
    // The missing first entry is passed over. The expected value resolves the folder and then
    // appends the file name, so a temporary directory reached through a symlink still compares
    // equal.
    EXPECT_EQ(QMSwiftExecutable::url(std::nullopt), std::filesystem::canonical(dir / "bin") / "swift");
}

TEST(QMLossyUTF8, InvalidSequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // The number of replacements depends on how far a sequence was valid: E2 82 is a proper start
    // and becomes one, while ED A0 80 goes wrong at its second byte and becomes three. The literal
    // with FF is split because the hex escape would otherwise take the b as another digit.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                          // truncated three-byte sequence: one replacement
        {"\xED\xA0\x80", r + r + r},              // a surrogate is not UTF-8
        {"\xC0\xAF", r + r},                      // overlong form
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // four bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::decodeUTF8Lossy(c.in), c.out) << c.in;
    }
}
