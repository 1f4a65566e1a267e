#pragma once

// Helpers of the process tests: driving a coroutine to its end, looking for
// processes, and the built stand-in toolchain.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "Core/Process/QMChildProcess.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QMTestAsync.hpp"

namespace qmtest {

// Children of this test process that are zombies (ended, not reaped).
std::vector<pid_t> zombieChildren();
// Whether a process exists and has not ended (a zombie counts as ended).
bool processIsLive(pid_t pid);
// Waits until the process has ended, up to the limit; true when it has.
bool waitUntilGone(pid_t pid, std::chrono::milliseconds limit);
// Live processes whose executable is the given file.
std::vector<pid_t> processesRunning(const std::filesystem::path& executable);

// The built stand-in `swift` program, and a toolchain folder whose
// usr/bin/swift is that program (a symbolic link in a scratch folder).
std::filesystem::path standInSwift();
void makeStandInToolchain(const std::filesystem::path& folder);

// The command line that runs `command` as the unprivileged user nobody when
// this process is root (through setpriv), else unchanged.
std::vector<std::string> asUnprivileged(std::vector<std::string> command);
bool runningAsRoot();

// Copies the stand-in program under another name into `folder` (made
// readable for everyone), so that it runs as a built application named so.
std::filesystem::path standInApplication(const std::filesystem::path& folder, const std::string& name);

// A program running in the background for the length of a test; its process
// group is stopped at the end.
class BackgroundProcess {
public:
    BackgroundProcess(std::vector<std::string> command, std::map<std::string, std::string> environment = {});
    ~BackgroundProcess();
    pid_t pid() const;
    // Waits until something accepts connections on the port.
    bool waitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    std::unique_ptr<QMChildProcess> child_;
};

// Reads a pid written by a child into a file, waiting for it to appear.
pid_t readPidFile(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qmtest
