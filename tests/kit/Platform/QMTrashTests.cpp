/*
 * Runs the freedesktop trash and the no-replace rename on real files in temporary folders,
 * checking both where items end up and what stays behind on failure.
 */
#include "Platform/QMTrash.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

TEST(QMTrashTests, AnItemGoesToFilesWithItsRecordAndNeverReplacesOneAlreadyThere) {
    qmtest::TempDir root{"qm-trash"};
    // The test makes no Trash folder itself, so files and info have to come from the object.
    QMFreedesktopTrash trash(root.path() / "Trash");
    qmtest::writeFile(root.path() / "a/My App/Package.swift", "first");
    qmtest::writeFile(root.path() / "b/My App/Package.swift", "second");

    auto first = trash.trashItem(root.path() / "a/My App");
    // The trailing slash leaves std::filesystem's filename() empty, yet the item must still be
    // called My App.
    auto second = trash.trashItem(root.path() / "b/My App/");
    EXPECT_EQ(first, root.path() / "Trash/files/My App");
    EXPECT_EQ(second, root.path() / "Trash/files/My App 2");
    EXPECT_EQ(qmtest::readFile(first / "Package.swift"), "first");
    EXPECT_EQ(qmtest::readFile(second / "Package.swift"), "second");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "a/My App"));
    auto info = qmtest::readFile(root.path() / "Trash/info/My App 2.trashinfo");
    // rfind from position 0 is a starts-with check, as the deletion time differs on each run.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + (root.path() / "b/My%20App").string() + "\nDeletionDate=", 0), 0u)
        << info;

    // Nothing there: an error, and no record left behind.
    EXPECT_THROW(trash.trashItem(root.path() / "missing"), std::filesystem::filesystem_error);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "Trash/info/missing.trashinfo"));
}

TEST(QMTrashTests, TheRecordEncodesThePathAndRenamingNeverReplaces) {
    EXPECT_EQ(QMFreedesktopTrash::trashInfo("/tmp/a b/ü%", 0).substr(0, 36), "[Trash Info]\nPath=/tmp/a%20b/%C3%BC%");

    qmtest::TempDir root{"qm-rename"};
    qmtest::writeFile(root.path() / "from/file", "x");
    std::filesystem::create_directories(root.path() / "to");
    // The target is an empty folder because a plain rename would silently replace one.
    EXPECT_THROW(qmRenameNoReplace(root.path() / "from", root.path() / "to"), std::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "from/file"));
    qmRenameNoReplace(root.path() / "from", root.path() / "moved");
    EXPECT_EQ(qmtest::readFile(root.path() / "moved/file"), "x");
}
