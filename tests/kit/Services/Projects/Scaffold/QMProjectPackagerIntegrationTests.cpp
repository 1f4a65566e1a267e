/*
 * Packs a small project in both ways that QMProjectPackager offers, as a tar.gz with a unique name
 * and as a zip at a chosen path, and then looks into the results with tar, unzip and libzip.
 * makeProject lays out the files, including those that the default excludes drop, and addLinks
 * adds symbolic links where a test needs them. The success tests compare the entry names and some
 * contents. The failure tests also check that no partial archive is left and that files already
 * there survive.
 */
#include "Services/Projects/Scaffold/QMProjectPackager.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zip.h>

#include <sys/stat.h>

#include <map>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

template <class F>
auto runAsync(F&& make) {
    // The awaitable runs to its end inside this call, so what package throws reaches the catch
    // around the caller.
    return qmtest::runAwaitable(make());
}

// A small project with the clutter that archives must leave out.
fs::path makeProject(const qmtest::TempDir& dir) {
    fs::path p = dir / "Demo";
    qmtest::writeFile(p / "Package.swift", "// swift-tools-version:6.0\n");
    qmtest::writeFile(p / "Sources/App/main.swift", "print(1)\n");
    qmtest::writeFile(p / ".env", "PORT=8080\n");
    qmtest::writeFile(p / ".env.bak.20260105-140322", "PORT=1\n");
    // One backup lies at the top and one in a subfolder, so leaving them out has to work at any
    // depth.
    qmtest::writeFile(p / "Sources/.env.bak.20260105-140322", "PORT=2\n");
    qmtest::writeFile(p / ".git/HEAD", "ref: refs/heads/main\n");
    qmtest::writeFile(p / ".build/debug/App", "binary");
    qmtest::writeFile(p / ".DS_Store", "x");
    // This folder stays empty. It has to appear in the archives as an entry of its own, since no
    // file in it would bring it along.
    fs::create_directories(p / "Public");
    return p;
}

std::vector<std::string> tarEntries(const fs::path& archive) {
    auto r = QMSubprocess::runSynchronously("/usr/bin/tar", {"-tzf", archive.string()}, std::nullopt, {}, false, 30);
    // ASSERT_EQ needs a function that returns void, so a failure is only noted here and the output
    // is still split.
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(r.output);
    // tar lists names such as ./Sources/App/. The leading ./ is cut off and the entry for the root
    // itself is dropped, so that tests can name plain relative paths.
    while (std::getline(in, line))
        if (line != "./") out.push_back(line.rfind("./", 0) == 0 ? line.substr(2) : line);
    return out;
}

std::vector<std::string> zipEntries(const fs::path& file) {
    int error = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &error);
    // A file that does not open gives a list with this marker, so a comparison with the expected
    // names shows the cause.
    if (!z) return {"<cannot open>"};
    std::vector<std::string> out;
    // The names keep the order of the archive, which the zip export test relies on.
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.emplace_back(zip_get_name(z, i, 0));
    zip_close(z);
    return out;
}

std::string zipContent(const fs::path& file, const char* name) {
    int error = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &error);
    zip_file_t* f = zip_fopen(z, name, 0);
    std::string out;
    char buf[256];
    // Signed, because zip_fread returns -1 on an error; that and the 0 at the end both stop the
    // loop. If the entry is missing, f is null and the result is an empty string.
    zip_int64_t n;
    while (f && (n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    if (f) zip_fclose(f);
    zip_close(z);
    return out;
}

TEST(QMProjectPackagerIntegration, PackagesATarball) {
    qmtest::TempDir dir;
    auto project = makeProject(dir);
    QMProjectPackager packager;

    // The folder out/a does not exist yet, so package has to create it. The second call has the
    // same arguments and must still give another file, which the unique part of the name ensures.
    auto first = runAsync([&] { return packager.package(project, QMProjectPackager::defaultExcludes(), dir / "out/a"); });
    auto second = runAsync([&] { return packager.package(project, QMProjectPackager::defaultExcludes(), dir / "out/a"); });
    EXPECT_NE(first, second);
    // It holds the project's .env: only its owner may read it.
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(first.parent_path(), dir / "out/a");
    EXPECT_THAT(first.filename().string(), ::testing::MatchesRegex("Demo-[0-9A-F-]{36}\\.tar\\.gz"));
    // The order in a tarball is not fixed here, hence the unordered match. It is a match of the
    // whole list, so any of the clutter from makeProject would fail it.
    EXPECT_THAT(tarEntries(first),
                UnorderedElementsAre("Package.swift", "Sources/", "Sources/App/", "Sources/App/main.swift", ".env",
                                     "Public/"));

    // With no excludes the repository and the build folder go in; the .env backups never do.
    auto everything = runAsync([&] { return packager.package(project, {}, dir / "out"); });
    auto entries = tarEntries(everything);
    EXPECT_THAT(entries, ::testing::Contains(".git/HEAD"));
    EXPECT_THAT(entries, ::testing::Contains(".build/debug/App"));
    EXPECT_THAT(entries, ::testing::Not(::testing::Contains(::testing::HasSubstr(".env.bak."))));
}

TEST(QMProjectPackagerIntegration, PackageFailures) {
    qmtest::TempDir dir;
    auto project = makeProject(dir);
    qmtest::writeFile(dir / "plain.txt", "x");
    fs::create_directories(dir / "NoManifest");

    // Gives the packaging error, or null if packaging went through. Other exceptions are not
    // caught, so they fail the test.
    auto failure = [&](const QMProjectPackager& packager, const fs::path& folder) -> std::optional<QMPackagingError> {
        try {
            runAsync([&] { return packager.package(folder, {}, dir / "out"); });
        } catch (const QMPackagingError& e) {
            return e;
        }
        return std::nullopt;
    };
    QMProjectPackager packager;
    // Errors compare by value, and the path is part of this one.
    EXPECT_EQ(failure(packager, dir / "plain.txt"), QMPackagingError::notADirectory((dir / "plain.txt").string()));
    auto missing = failure(packager, dir / "NoManifest");
    ASSERT_TRUE(missing);
    EXPECT_STREQ(missing->what(), "No Package.swift found \u2014 this doesn't look like a Vapor/SwiftPM project.");

    // A tar that writes half an archive and fails: the error carries its code and the archive is gone.
    fs::path fakeTar = dir / "bin/tar";
    // The script writes to its second argument, where the packager's command line has the path of
    // the archive. That leaves a partial file which the packager must remove.
    qmtest::writeFile(fakeTar, "#!/bin/sh\necho partial > \"$2\"\nexit 2\n");
    ::chmod(fakeTar.c_str(), 0755);
    auto tarFailure = failure(QMProjectPackager(fakeTar), project);
    ASSERT_TRUE(tarFailure);
    EXPECT_STREQ(tarFailure->what(), "Packaging failed (tar exited with code 2).");
    // is_empty throws for a path that does not exist, so this also shows that the output folder
    // itself is kept.
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // A tar that cannot be started is the platform's own error.
    EXPECT_THROW(runAsync([&] { return QMProjectPackager(dir / "bin/none").package(project, {}, dir / "out"); }),
                 std::system_error);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(QMProjectPackagerIntegration, ExportsAZip) {
    qmtest::TempDir dir;
    auto project = makeProject(dir);
    const fs::path destination = dir / "Demo.zip";
    // These bytes are no zip archive, so the file can be opened below only if it was replaced as a
    // whole.
    qmtest::writeFile(destination, "an old file that must be replaced, not added to");

    runAsync([&] { return QMProjectPackager::exportZip(project, destination, QMProjectPackager::defaultExcludes()); });
    // Unlike for the tarball, the order counts here: entries are sorted by name, which puts each
    // folder before its contents.
    EXPECT_THAT(zipEntries(destination),
                ElementsAre(".env", "Package.swift", "Public/", "Sources/", "Sources/App/", "Sources/App/main.swift"));
    EXPECT_EQ(zipContent(destination, "Sources/App/main.swift"), "print(1)\n");
    // unzip agrees that the file is whole.
    auto test = QMSubprocess::runSynchronously("/usr/bin/unzip", {"-tq", destination.string()}, std::nullopt, {}, true, 30);
    EXPECT_EQ(test.status, 0) << test.output;

    // Writes over the zip made above. The excludes are empty this time, so .git and .DS_Store go
    // in, but the .env backups are still left out.
    QMProjectPackager::exportZipSynchronously(project, destination, {});
    auto entries = zipEntries(destination);
    EXPECT_THAT(entries, ::testing::Contains(".git/HEAD"));
    EXPECT_THAT(entries, ::testing::Contains(".DS_Store"));
    EXPECT_THAT(entries, ::testing::Not(::testing::Contains(::testing::HasSubstr(".env.bak."))));
}

// Links that lead out of the project, back up the tree, inside it and nowhere.
void addLinks(const fs::path& project) {
    // This file lies next to the project, not in it, so its name must not turn up in any archive.
    qmtest::writeFile(project.parent_path() / "outside.txt", "not the project's");
    // Leads to the folder that holds the project. Following it would come back to the project and
    // to this link again, without end.
    fs::create_directory_symlink("..", project / "loop");
    fs::create_symlink(project.parent_path() / "outside.txt", project / "secret.txt");
    // A relative destination counts from the folder of the link, so from Sources this is the
    // folder above the project.
    fs::create_directory_symlink("../..", project / "Sources/up");
    fs::create_symlink("App/main.swift", project / "Sources/main.swift");
    // Nothing called gone exists, so storing this link must not depend on reading its destination.
    fs::create_symlink("gone", project / "dangling");
}

TEST(QMProjectPackagerIntegration, ArchivesStoreLinksAsLinksAndNothingFromOutside) {
    qmtest::TempDir dir;
    auto project = makeProject(dir);
    addLinks(project);
    // Destinations are compared as text, so a relative one must stay relative and may not be
    // resolved on the way.
    const std::map<std::string, std::string> links{{"loop", ".."},
                                                   {"secret.txt", (dir / "outside.txt").string()},
                                                   {"Sources/up", "../.."},
                                                   {"Sources/main.swift", "App/main.swift"},
                                                   {"dangling", "gone"}};
    auto checkExtracted = [&](const fs::path& folder) {
        for (const auto& [name, destination] : links) {
            // symlink_status looks at the link itself. status would follow it, and would report
            // dangling as not found.
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / name))) << name;
            EXPECT_EQ(fs::read_symlink(folder / name).string(), destination) << name;
        }
        EXPECT_EQ(qmtest::readFile(folder / "Sources/App/main.swift"), "print(1)\n");
    };
    // A link may appear under its own name, but a name below loop/ or Sources/up/ would mean that
    // it had been followed.
    auto noOutsideEntries = [](const std::vector<std::string>& entries) {
        EXPECT_THAT(entries, ::testing::Not(::testing::Contains(::testing::HasSubstr("outside.txt"))));
        EXPECT_THAT(entries, ::testing::Not(::testing::Contains(::testing::StartsWith("loop/"))));
        EXPECT_THAT(entries, ::testing::Not(::testing::Contains(::testing::StartsWith("Sources/up/"))));
    };

    // The zip: each link is one entry marked as a link, holding its destination.
    const fs::path zipFile = dir / "Demo.zip";
    QMProjectPackager::exportZipSynchronously(project, zipFile, QMProjectPackager::defaultExcludes());
    auto entries = zipEntries(zipFile);
    noOutsideEntries(entries);
    for (const auto& [name, destination] : links) {
        EXPECT_THAT(entries, ::testing::Contains(name));
        EXPECT_EQ(zipContent(zipFile, name.c_str()), destination) << name;
    }
    // unzip makes a link only from an entry whose attributes mark it as one, so this checks the
    // mark and not just the content.
    auto unzip = QMSubprocess::runSynchronously("/usr/bin/unzip", {"-q", zipFile.string(), "-d", (dir / "unzipped").string()},
                                                std::nullopt, {}, true, 30);
    ASSERT_EQ(unzip.status, 0) << unzip.output;
    checkExtracted(dir / "unzipped");

    // The tar package stores them the same way.
    auto archive = runAsync(
        [&] { return QMProjectPackager().package(project, QMProjectPackager::defaultExcludes(), dir / "out"); });
    noOutsideEntries(tarEntries(archive));
    // tar -C needs a folder that is already there, while unzip -d makes its own.
    fs::create_directories(dir / "untarred");
    auto untar = QMSubprocess::runSynchronously("/usr/bin/tar", {"-xzf", archive.string(), "-C", (dir / "untarred").string()},
                                                std::nullopt, {}, true, 30);
    ASSERT_EQ(untar.status, 0) << untar.output;
    checkExtracted(dir / "untarred");
}

TEST(QMProjectPackagerIntegration, ExportFailures) {
    qmtest::TempDir dir;
    auto project = makeProject(dir);
    // Gives the packaging error, or null if the export went through, so each case below can check
    // its kind, status or text.
    auto zipFailure = [&](const fs::path& folder, const fs::path& destination,
                          const std::vector<std::string>& excludes) -> std::optional<QMPackagingError> {
        try {
            QMProjectPackager::exportZipSynchronously(folder, destination, excludes);
        } catch (const QMPackagingError& e) {
            return e;
        }
        return std::nullopt;
    };
    // The export reports a folder that does not exist as one without a manifest.
    EXPECT_EQ(zipFailure(dir / "missing", dir / "x.zip", {}), QMPackagingError::missingPackageManifest());

    // A destination in a folder that does not exist: nothing is left behind.
    auto noFolder = zipFailure(project, dir / "nowhere/Demo.zip", {});
    ASSERT_TRUE(noFolder);
    EXPECT_EQ(noFolder->kind(), QMPackagingError::Case::zipFailed);
    // The missing parent folder must not be created on the way to the failure.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A folder at the destination is neither deleted nor written into.
    qmtest::writeFile(dir / "taken/keep.txt", "keep");
    auto folder = zipFailure(project, dir / "taken", {});
    ASSERT_TRUE(folder);
    // The expected text is built from the error's own status, so the test does not fix the number,
    // only that the message carries it.
    EXPECT_STREQ(folder->what(), ("Export failed (zip exited with code " + std::to_string(folder->status()) + ").").c_str());
    EXPECT_EQ(qmtest::readFile(dir / "taken/keep.txt"), "keep");

    // Everything excluded: nothing to do, no file.
    auto nothing = zipFailure(project, dir / "empty.zip", {"*"});
    // The pattern * matches every name, so no entry is left. That counts as a failure with status
    // 12, and no empty archive is written.
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->status(), 12);
    EXPECT_FALSE(fs::exists(dir / "empty.zip"));
}

}  // namespace
