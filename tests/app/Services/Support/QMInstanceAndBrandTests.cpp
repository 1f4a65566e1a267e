// The instance label's places, the brand mark's geometry and quitting with
// dialogs open.

#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMInstance.hpp"
#include "Services/Support/QMQuit.hpp"

#include "QMAppTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <QDialog>
#include <QPainter>
#include <QTimer>

#include <unistd.h>

namespace fs = std::filesystem;

// Covers three small support pieces: the label that says where the executable lives, the brand
// mark, painted on a transparent image and sampled pixel by pixel, and quitting while nested
// dialogs run. The quit test swaps the shared terminate hook for a recorder and has to put the old
// one back before it ends.
TEST(QMInstanceTests, TheSourceNamesWhereTheProgramRuns) {
    qmtest::TempDir root("qm-instance");
    // A build tree: <checkout>/build/app/Quillmere with build/CMakeCache.txt.
    const auto checkout = root / "my checkout";
    fs::create_directories(checkout / "build/app");
    // An empty cache file is enough to mark a build tree; the label is then the name of the folder
    // above build.
    qmtest::writeFile(checkout / "build/CMakeCache.txt", "");

    // The near misses .localish and /usrx show that a prefix counts only as whole path components;
    // a plain text prefix would call both Installed.
    const std::pair<fs::path, std::string> cases[] = {
        {"/usr/bin/Quillmere", "Installed"},
        {"/usr/local/bin/Quillmere", "Installed"},
        {"/opt/quillmere/bin/Quillmere", "Installed"},
        {"/home/dev/.local/bin/Quillmere", "Installed"},
        {"/home/dev/.localish/bin/Quillmere", "Local"},
        {"/usrx/bin/Quillmere", "Local"},
        {checkout / "build/app/Quillmere", "my checkout"},
        {root / "loose/Quillmere", "Local"},
    };
    for (const auto& [executable, expected] : cases)
        EXPECT_EQ(QMInstance::source(executable, "/home/dev"), expected) << executable;
}

TEST(QMInstanceTests, TheLabelEndsWithTheProcessID) {
    const auto label = QMInstance::label();
    const std::string suffix = " \u00B7 " + std::to_string(::getpid());
    // Has to stop the test on failure: with a shorter label the unsigned subtraction below would
    // wrap around and substr would throw.
    ASSERT_GT(label.size(), suffix.size());
    EXPECT_EQ(label.substr(label.size() - suffix.size()), suffix);
    EXPECT_EQ(label.substr(0, label.size() - suffix.size()), QMInstance::source());
}

TEST(QMBrandTests, TheMarkFollowsItsGrid) {
    QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so the zero alpha checks depend on this fill.
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        QMBrand::drawMark(painter, QRectF(0, 0, 100, 100), Qt::black, QColor(255, 90, 38),
                          QMBrand::MarkVariant::standard);
    }
    EXPECT_EQ(image.pixelColor(50, 32).alpha(), 255);              // the chevron's apex
    EXPECT_EQ(image.pixelColor(30, 52).alpha(), 255);              // its left end
    EXPECT_EQ(image.pixelColor(50, 64), QColor(255, 90, 38));      // the badge on the first dot
    EXPECT_NEAR(image.pixelColor(50, 76).alphaF(), 0.7, 0.02);     // the second dot's opacity
    EXPECT_EQ(image.pixelColor(50, 95).alpha(), 0);                // nothing below the dots
    EXPECT_EQ(image.pixelColor(10, 10).alpha(), 0);
}

TEST(QMQuitTests, QuitClosesOpenDialogsFirst) {
    QDialog outer;
    QDialog inner(&outer);
    bool quitRequested = false;
    auto previous = QMQuit::terminate();
    std::vector<std::string> order;
    QMQuit::terminate() = [&] {
        quitRequested = true;
        order.push_back(outer.isVisible() || inner.isVisible() ? "quit with a dialog open" : "quit");
    };
    std::vector<std::string> closed;
    // This fires inside outer's event loop, and the nested timer inside inner's, so both dialogs
    // are running when now() is called.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] {
            QMQuit::now();
        });
        inner.exec();
        closed.push_back("inner");
    });
    outer.exec();
    closed.push_back("outer");
    EXPECT_EQ(closed, (std::vector<std::string>{"inner", "outer"}));
    // The recorder captures locals by reference and must not outlive them.
    QMQuit::terminate() = previous;
    EXPECT_TRUE(quitRequested);
    EXPECT_EQ(order, std::vector<std::string>{"quit"});
}
