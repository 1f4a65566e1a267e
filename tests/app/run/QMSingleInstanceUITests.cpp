// The real Quillmere program, started as a user's shell starts it (offscreen)
// against a real quillmered, and a later `Quillmere <folder>` while the
// running window is busy: the later start hands the folder over once, says
// that it waits, never becomes a second window, and ends once the window took
// the folder; the window opens it once.

#include "../../daemon/QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;

// How many times `text` occurs in `log`.
std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace

TEST(QMSingleInstanceUITests, ALaterStartWaitsForABusyWindowAndHandsOverOnce) {
    DaemonFixture f;
    auto daemon = f.startListening();
    ASSERT_TRUE(daemon->waitForLog("environment ready", 30s)) << daemon->log();
    qmtest::ScopedEnv executable("QM_DAEMON_EXECUTABLE", daemonBinary().string());
    qmtest::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    const auto program = qmtest::binaryDir() / "app" / "Quillmere";
    const auto folder = f.state / "projects" / "shop";
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, std::filesystem::copy_options::recursive);

    Process window(program, {}, f.state / "window.log");
    ASSERT_TRUE(window.waitForLog("Quillmere: adopted the daemon on " + f.socketPath, 60s)) << window.log();

    // The window is busy (stopped outright) for longer than any limit a
    // later start used to give it.
    ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
    Process later(program, {folder.string()}, f.state / "later.log");
    ASSERT_TRUE(later.waitForLog("the running copy is busy; waiting for it", 60s)) << later.log();
    // The busy spell: the later start keeps waiting through it.
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(later.waitExit(0ms).has_value()) << later.log();
    EXPECT_EQ(later.log().find("adopted the daemon"), std::string::npos) << later.log();
    EXPECT_EQ(later.log().find("cannot listen"), std::string::npos) << later.log();
    ASSERT_EQ(::kill(window.pid(), SIGCONT), 0);

    // The window takes the folder; the later start ends.
    EXPECT_EQ(later.waitExit(60s), std::optional<int>(0)) << later.log();
    EXPECT_NE(later.log().find("handed over to the running copy"), std::string::npos) << later.log();
    const auto handedOver = "a later start handed over " + folder.string();
    ASSERT_TRUE(window.waitForLog(handedOver, 30s)) << window.log();

    // Another start is heard after it: by then anything else the first start
    // sent would have been heard too.
    const auto other = f.state / "projects" / "blog";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", other, std::filesystem::copy_options::recursive);
    Process third(program, {other.string()}, f.state / "third.log");
    EXPECT_EQ(third.waitExit(60s), std::optional<int>(0)) << third.log();
    ASSERT_TRUE(window.waitForLog("a later start handed over " + other.string(), 30s)) << window.log();
    EXPECT_EQ(occurrences(window.log(), handedOver), 1u) << window.log();

    ::kill(window.pid(), SIGTERM);
    window.waitExit(60s);
}
