#include "QMProcessTestSupport.hpp"

#include "QMTestSupport.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qmtest {

namespace {

// Returns false when the process is gone or its line can't be parsed; the outputs mean something
// only after true.
bool readStat(pid_t pid, char& state, pid_t& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is the end of it. In "812 (a) b) S 1" the state S is two characters past that point and the
    // parent follows.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    int ppid = 0;
    state = text[close + 2];
    if (std::sscanf(text.c_str() + close + 3, " %d", &ppid) != 1) return false;
    parent = ppid;
    return true;
}

template <class F>
void forEachPid(F f) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        f(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(dir);
}

}  // namespace

std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> result;
    const pid_t self = ::getpid();
    forEachPid([&](pid_t pid) {
        char state = 0;
        pid_t parent = 0;
        if (readStat(pid, state, parent) && parent == self && state == 'Z') result.push_back(pid);
    });
    return result;
}

// A zombie has ended even though its /proc entry remains, so it does not count as live.
bool processIsLive(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return readStat(pid, state, parent) && state != 'Z' && state != 'X';
}

bool waitUntilGone(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Liveness is tested before the deadline, so even a limit of zero checks once.
    while (processIsLive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<pid_t> processesRunning(const std::filesystem::path& executable) {
    std::vector<pid_t> result;
    std::error_code ec;
    // The exe links in /proc hold resolved paths, so the target must be resolved too. If that
    // fails the target is empty and matches no process.
    const auto target = std::filesystem::canonical(executable, ec);
    forEachPid([&](pid_t pid) {
        std::error_code readError;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", readError);
        // Links that can't be read, as for a process that has just ended, are skipped rather than
        // failing the search.
        if (!readError && exe == target && processIsLive(pid)) result.push_back(pid);
    });
    return result;
}

std::filesystem::path standInSwift() {
    return binaryDir() / "tests" / "fixtures" / "swift-toolchain" / "swift";
}

void makeStandInToolchain(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "usr" / "bin");
    // Throws if the link already exists, so each folder can be set up only once.
    std::filesystem::create_symlink(standInSwift(), folder / "usr" / "bin" / "swift");
}

pid_t readPidFile(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string text = readFile(file);
        // The final newline shows that the number was written in full; without it, a partly
        // written 8123 could be read as 81.
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::atoi(text.c_str()));
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qmtest
