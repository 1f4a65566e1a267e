// The projects folder (location, first launch, the branded icon as pure image
// work) and the sidebar layout store's handling of a damaged file.

#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMProjectsFolder.hpp"
#include "Services/Support/QMSidebarLayoutStore.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Core/QMUUID.hpp"

#include "QMMemoryPreferenceStore.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <QPainter>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

QImage filled(int side, QColor color) {
    QImage image(side, side, QImage::Format_RGBA8888_Premultiplied);
    image.fill(color);
    return image;
}

}  // namespace

TEST(QMProjectsFolderTests, TheFolderIsInTheHomeFolderOrTheScratchState) {
    qmtest::TempStateDir state;
    qmtest::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(QMProjectsFolder::location(true), QMSupportDirectory::url() / "Projects");
    EXPECT_EQ(QMProjectsFolder::location(false), fs::path("/home/someone/Quillmere"));
}

TEST(QMProjectsFolderTests, RemapTakesTheTargetHueAndKeepsShadingAndAlpha) {
    // A blue image with a darker half, a half-transparent pixel and a fully
    // transparent one.
    QImage image = filled(20, QColor(40, 100, 200));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 20; ++x) image.setPixelColor(x, y, QColor(20, 50, 100));
    image.setPixelColor(1, 19, QColor(40, 100, 200, 128));
    uchar* transparent = image.scanLine(18) + 4 * 2;
    transparent[0] = 7, transparent[1] = 8, transparent[2] = 9, transparent[3] = 0;

    const QColor target(255, 90, 38);
    auto result = QMProjectsFolder::remap(image, target);
    ASSERT_TRUE(result);
    // The reference pixel becomes the target colour itself.
    EXPECT_EQ(result->pixelColor(10, 11).rgb(), target.rgb());
    // The darker part stays darker, with the same hue.
    QColor dark = result->pixelColor(10, 2);
    EXPECT_NEAR(dark.hueF(), target.hueF(), 0.02);
    EXPECT_LT(dark.valueF(), target.valueF() * 0.6);
    // Alpha never changes; a transparent pixel keeps its bytes.
    EXPECT_EQ(result->pixelColor(1, 19).alpha(), 128);
    const uchar* kept = result->constScanLine(18) + 4 * 2;
    EXPECT_EQ((std::array<int, 4>{kept[0], kept[1], kept[2], kept[3]}), (std::array<int, 4>{7, 8, 9, 0}));
    // The input is left as it was.
    EXPECT_EQ(image.pixelColor(10, 11), QColor(40, 100, 200));
}

TEST(QMProjectsFolderTests, AGreyBlackOrTransparentReferenceCannotBeRecoloured) {
    for (QColor reference : {QColor(128, 128, 128), QColor(0, 0, 0), QColor(0, 0, 0, 0)}) {
        EXPECT_FALSE(QMProjectsFolder::remap(filled(16, reference), QMBrand::markEmber())) << reference.name().toStdString();
        EXPECT_FALSE(QMProjectsFolder::brandedRep(16, filled(16, reference), QMBrand::markEmber()));
    }
}

TEST(QMProjectsFolderTests, ColourConversionsGoBothWays) {
    const std::array<std::array<double, 3>, 6> colours{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.76, 0.25, 0.05}, {0.5, 0.5, 0.5}, {0.2, 0.9, 0.6}}};
    for (auto [r, g, b] : colours) {
        auto [h, s, v] = QMProjectsFolder::toHSB(r, g, b);
        auto back = QMProjectsFolder::toRGB(h, s, v);
        EXPECT_NEAR(back[0], r, 1e-9);
        EXPECT_NEAR(back[1], g, 1e-9);
        EXPECT_NEAR(back[2], b, 1e-9);
    }
    EXPECT_NEAR(QMProjectsFolder::toHSB(0, 0, 1)[0], 4.0 / 6, 1e-12);
    EXPECT_EQ(QMProjectsFolder::toHSB(0, 0, 0), (std::array<double, 3>{0, 0, 0}));
}

TEST(QMProjectsFolderTests, TheBrandedIconHasEverySizeWithTheMarkOnIt) {
    auto icon = QMProjectsFolder::brandedFolderIcon();
    ASSERT_EQ(icon.size(), QMProjectsFolder::iconSizes.size());
    for (std::size_t i = 0; i < icon.size(); ++i) EXPECT_EQ(icon[i].width(), QMProjectsFolder::iconSizes[i]);
    // The chevron's apex is white at the centre across, above the mark's middle.
    const QImage& large = icon[4];  // 256
    const double m = 0.34 * 256;
    const QPointF apex((256 - m) * 0.5 + 0.5 * m, 256 - (0.44 * 256 + m * 0.5) + 0.33 * m);
    EXPECT_EQ(large.pixelColor(apex.toPoint()), QColor(Qt::white));
}

TEST(QMProjectsFolderTests, FirstLaunchCreatesTheFolderOnceAndRepairsOnlyAMissingIcon) {
    qmtest::TempDir root("qm-projects");
    qmtest::MemoryPreferenceStore defaults;
    const auto folder = root / "Quillmere";

    QMProjectsFolder::createOnFirstLaunch(defaults, folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(defaults.boolForKey("qm.projectsFolderCreated"));
    const auto icon = folder / std::string(QMProjectsFolder::iconFileName);
    ASSERT_TRUE(fs::exists(icon));
    EXPECT_EQ(QImage(QString::fromStdString(icon.string())).width(), QMProjectsFolder::iconFileSize);

    // An icon already there stays; a missing one comes back.
    qmtest::writeFile(icon, "user's choice");
    QMProjectsFolder::createOnFirstLaunch(defaults, folder);
    EXPECT_EQ(qmtest::readFile(icon), "user's choice");
    fs::remove(icon);
    QMProjectsFolder::createOnFirstLaunch(defaults, folder);
    EXPECT_TRUE(fs::exists(icon));

    // A folder the user deleted is not made again.
    fs::remove_all(folder);
    QMProjectsFolder::createOnFirstLaunch(defaults, folder);
    EXPECT_FALSE(fs::exists(folder));

    // A folder that cannot be made is reported by ensureExists.
    qmtest::writeFile(root / "file", "x");
    EXPECT_THROW(QMProjectsFolder::ensureExists(root / "file/Quillmere"), fs::filesystem_error);
}

TEST(QMSidebarLayoutStoreTests, ADamagedFileIsKeptBeforeTheEmptyLayoutReplacesIt) {
    qmtest::TempDir root("qm-sidebar");
    QMSidebarLayoutStore store(root / "nested/state");
    EXPECT_EQ(store.load(), QMSidebarLayout{});  // missing: empty, version 1
    EXPECT_EQ(store.load().version, 1);

    QMSidebarLayout layout;
    layout.favoriteIDs.push_back(QMUUID::random());
    store.save(layout);  // the missing folder is made
    EXPECT_EQ(store.load(), layout);

    qmtest::writeFile(store.fileURL(), "{ not json");
    EXPECT_EQ(store.load(), QMSidebarLayout{});
    store.save(QMSidebarLayout{});
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(root / "nested/state"))
        if (entry.path().filename().string().rfind("sidebar.unreadable-", 0) == 0)
            kept = qmtest::readFile(entry.path()) == "{ not json";
    EXPECT_TRUE(kept);
}
