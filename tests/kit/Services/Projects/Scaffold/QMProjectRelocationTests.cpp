/*
 * Checks how a project's stored folder is changed: which folders are accepted, which name the
 * project then takes, and what is thrown on refusal. The relocation and comparison tests build
 * real folders, manifests and links in a temporary directory, because the answer depends on what
 * the file system reports and not on path text alone. A relocation takes the project, the wanted
 * folder and the list of known projects, and gives back a changed project or throws a Failure.
 * Comparing two folders, and merging an edit while keeping the stored location, are tested on
 * their own.
 */
#include "Services/Projects/Files/QMProjectRelocation.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Failure = QMProjectRelocation::Failure;

// The id is random, so two projects built with the same name and path still differ. Nothing is
// created on disk; a test that needs the folder must make it.
QMProject project(std::string name, fs::path path) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = std::move(name);
    p.path = std::move(path);
    return p;
}

// Relies on writeFile creating missing parent folders, since the callers don't make the folder
// first.
void makePackage(const fs::path& folder) { qmtest::writeFile(folder / "Package.swift", "// swift-tools-version:6.0\n"); }

TEST(QMProjectRelocation, MovesAndRenames) {
    qmtest::TempDir dir;
    makePackage(dir / "Demo");
    makePackage(dir / "Other");
    makePackage(dir / "Shop");
    auto demo = project("Demo", dir / "Demo");
    auto other = project("Other", dir / "Other");
    // The folder "elsewhere" is never created, so this also covers a project whose stored folder
    // is missing.
    auto shop = project("Shop Site", dir / "elsewhere");
    std::vector<QMProject> all{demo, other, shop};

    // Its own folder: allowed, name unchanged.
    EXPECT_EQ(QMProjectRelocation::relocated(demo, dir / "Demo", all), demo);

    // A free folder name becomes the project's name; ".." and a trailing "/" are resolved.
    auto moved = QMProjectRelocation::relocated(shop, (dir / "Demo" / ".." / "Shop").string() + "/", all);
    EXPECT_EQ(moved.path, dir / "Shop");
    EXPECT_EQ(moved.name, "Shop");
    EXPECT_EQ(moved.id, shop.id);

    // A folder named like another project keeps the old name.
    makePackage(dir / "copies" / "Other");
    EXPECT_EQ(QMProjectRelocation::relocated(shop, dir / "copies" / "Other", all).name, "Shop Site");
    // Named like the relocated project alone: that name.
    makePackage(dir / "copies" / "Shop Site");
    EXPECT_EQ(QMProjectRelocation::relocated(shop, dir / "copies" / "Shop Site", all).name, "Shop Site");
}

TEST(QMProjectRelocation, Refusals) {
    qmtest::TempDir dir;
    makePackage(dir / "Demo");
    makePackage(dir / "Other");
    qmtest::writeFile(dir / "notes.txt", "x");
    fs::create_directories(dir / "Empty");
    fs::create_directory_symlink(dir / "Demo", dir / "Alias");
    // The trailing "/" is stored on purpose: the lookup for another project's folder must match it
    // against a path without one.
    auto demo = project("Demo", (dir / "Demo").string() + "/");
    auto other = project("Other", dir / "Other");
    std::vector<QMProject> all{demo, other};

    struct Case {
        fs::path folder;
        Failure expected;
        std::string text;
    };
    const std::vector<Case> cases = {
        {dir / "notes.txt", Failure::notAFolder("notes.txt"), "\u201Cnotes.txt\u201D isn't a folder."},
        {dir / "Missing", Failure::notAFolder("Missing"), "\u201CMissing\u201D isn't a folder."},
        {dir / "Empty", Failure::noPackageManifest("Empty"),
         "\u201CEmpty\u201D has no Package.swift, so it isn't a Vapor project folder."},
        // Another project's folder, reached through ".." and matched despite the stored trailing "/".
        {dir / "Other" / ".." / "Demo", Failure::usedByAnotherProject("Demo", "Demo"),
         "\u201CDemo\u201D is already the folder of Demo."},
        // ... and through a link that leads to it.
        {dir / "Alias", Failure::usedByAnotherProject("Alias", "Demo"), "\u201CAlias\u201D is already the folder of Demo."},
    };
    for (const auto& c : cases) {
        try {
            // The call has to throw; reaching the line after it means the folder was wrongly
            // accepted.
            QMProjectRelocation::relocated(other, c.folder, all);
            ADD_FAILURE() << c.folder;
        } catch (const Failure& f) {
            EXPECT_EQ(f, c.expected) << c.folder;
            EXPECT_EQ(std::string(f.what()), c.text);
        }
    }

    // Letter case matters: a folder differing only in case is another folder.
    makePackage(dir / "demo");
    // Needs a file system that tells "Demo" from "demo". On one that ignores case both names would
    // reach the same folder, which belongs to another project.
    EXPECT_NO_THROW(QMProjectRelocation::relocated(other, dir / "demo", all));
}

// One folder however it is spelled; where a folder cannot be looked at, the
// spelling with "." and ".." resolved decides.
TEST(QMProjectRelocation, SameFolderIsOneDeviceAndInodeOrOnePathWhereMissing) {
    qmtest::TempDir dir;
    makePackage(dir / "Demo");
    makePackage(dir / "Other");
    makePackage(dir / "demo");
    fs::create_directory_symlink(dir / "Demo", dir / "Alias");
    // Points at the temporary directory itself, so "Up/Demo" reaches Demo through a linked parent
    // instead of a linked last component.
    fs::create_directory_symlink(dir.path(), dir / "Up");
    const std::string demo = (dir / "Demo").string();
    const struct {
        fs::path a, b;
        bool same;
    } cases[] = {
        {demo, demo + "/", true},
        {demo, dir / "Other" / ".." / "Demo", true},
        {demo, dir / "Alias", true},
        {dir / "Alias" / ".", dir / "Up" / "Demo", true},
        {demo, dir / "Other", false},
        {demo, dir / "demo", false},
        {dir / "Gone", (dir / "Gone").string() + "/", true},
        {dir / "Gone", dir / "Demo" / ".." / "Gone", true},
        {dir / "Gone", demo, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMProjectRelocation::sameFolder(c.a, c.b), c.same) << c.a << " " << c.b;
        // The answer must not depend on the order of the arguments, so each pair is also asked the
        // other way round.
        EXPECT_EQ(QMProjectRelocation::sameFolder(c.b, c.a), c.same) << c.b << " " << c.a;
    }
}

// Name, path and bookmark come from the stored project and the port from the edited one: "Renamed"
// is dropped while 8099 is kept. The paths need not exist.
TEST(QMProjectRelocation, KeepingLocation) {
    auto stored = project("Demo", "/srv/Demo");
    stored.bookmarkData = QMData{"bookmark"};
    auto edited = project("Renamed", "/elsewhere/Renamed");
    edited.id = stored.id;
    edited.port = 8099;
    auto kept = QMProjectRelocation::keepingLocation(stored, edited);
    EXPECT_EQ(kept.name, "Demo");
    EXPECT_EQ(kept.path, fs::path("/srv/Demo"));
    EXPECT_EQ(kept.bookmarkData, stored.bookmarkData);
    EXPECT_EQ(kept.port, 8099);
}

}  // namespace
