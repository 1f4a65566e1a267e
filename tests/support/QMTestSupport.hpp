#pragma once

// Helpers shared by every test: a private state folder per test, scratch
// folders, free loopback ports and the paths of fixtures and built programs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace qmtest {

// A fresh temporary folder, removed with everything in it at the end of scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qm-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores the
// previous value (or its absence) afterwards.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A temporary state folder set as QM_STATE_DIR (and XDG_CONFIG_HOME, so that
// the settings suite is private too) for the life of the object.
class TempStateDir {
public:
    TempStateDir();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

private:
    TempDir dir_;
    ScopedEnv state_;
    ScopedEnv config_;
};

// A TCP port on 127.0.0.1 that is free, and that no other test process is
// handed while this one runs.
std::uint16_t freeTCPPort();
// The same for UDP.
std::uint16_t freeUDPPort();

// A blocking TCP connection to 127.0.0.1:`port` whose reads give up after
// `receiveLimitSeconds`; -1 when it could not be made. The caller closes it.
int connectLoopbackTCP(std::uint16_t port, int receiveLimitSeconds);

// A stranger listening on 127.0.0.1:`port` until it goes, as any program
// that takes a port Quillmere had. `isListening()` tells whether it got it.
class LoopbackListener {
public:
    explicit LoopbackListener(std::uint16_t port);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    bool isListening() const { return listening_; }

private:
    int fd_ = -1;
    bool listening_ = false;
};

// The source folder tests/fixtures.
std::filesystem::path fixturesDir();
// The top of the build tree (programs are below it, e.g. daemon/quillmered).
std::filesystem::path binaryDir();

// In a build with AddressSanitizer, the sanitizer options of a program a test
// starts that must end without a leak (the daemon): this test program's own
// (ASAN_OPTIONS), with leak detection on. None in other builds.
std::optional<std::string> leakCheckingSanitizerOptions();

// Waits until `done` holds, looking every 2 ms, for `limit` at most (long, for a
// loaded machine); answers whether it came to hold.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Sends `bytes` on a stream socket with a descriptor (standard input) passed
// beside them (SCM_RIGHTS); answers what sendmsg answered.
long sendWithDescriptor(int socket, const std::string& bytes);
// Writes a whole file, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace qmtest
