// Starts the real Quillmere on the X server that xvfb-run provides, against a
// real quillmered in a scratch state folder; waits until the program adopted
// the daemon and its window is on the screen, grabs the screen into
// <folder>/quillmere-window.png (the first argument) and checks that the
// picture is not blank.

#include "QuillmeredTestSupport.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <set>

namespace {

QString outputFolder = QStringLiteral("smoke");

std::filesystem::path applicationBinary() { return qmtest::binaryDir() / "app" / "Quillmere"; }

// Distinct colours in a grid of samples over the picture.
std::size_t sampledColours(const QImage& image) {
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    return colours.size();
}

}  // namespace

TEST(QMAppSmokeTests, TheProgramOpensItsWindowAgainstARealDaemon) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run under xvfb-run";
    DaemonFixture f;
    auto daemon = f.startListening();
    // The daemon's own services are up before the program adopts it, so the
    // picture shows them as a user would see them.
    ASSERT_TRUE(daemon->waitForLog("environment ready", std::chrono::seconds(30))) << daemon->log();
    qmtest::ScopedEnv executable("QM_DAEMON_EXECUTABLE", daemonBinary().string());
    qmtest::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    // The empty screen, before the program starts.
    auto* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const auto blank = sampledColours(screen->grabWindow(0).toImage());
    Process app(applicationBinary(), {}, f.state / "quillmere.log");

    ASSERT_TRUE(app.waitForLog("Quillmere: adopted the daemon on " + f.socketPath, std::chrono::seconds(30)))
        << app.log();

    // The window appears within a few turns of the program's event loop.
    QImage picture;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        picture = screen->grabWindow(0).toImage();
        if (sampledColours(picture) > std::max<std::size_t>(blank, 16)) break;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    QDir().mkpath(outputFolder);
    picture.save(QDir(outputFolder).filePath(QStringLiteral("quillmere-window.png")));
    EXPECT_GT(sampledColours(picture), std::max<std::size_t>(blank, 16)) << "the screen stayed blank\n" << app.log();
    EXPECT_FALSE(app.waitExit(std::chrono::milliseconds(10)).has_value()) << "the program ended\n" << app.log();

    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(app.waitExit().has_value());
    // The daemon outlives the program.
    EXPECT_FALSE(daemon->waitExit(std::chrono::milliseconds(200)).has_value());
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) outputFolder = QString::fromLocal8Bit(argv[1]);
    return RUN_ALL_TESTS();
}
