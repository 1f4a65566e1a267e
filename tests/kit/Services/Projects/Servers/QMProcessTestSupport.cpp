#include "QMProcessTestSupport.hpp"

#include "QMTestSupport.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qmtest {

namespace {

bool readStat(pid_t pid, char& state, pid_t& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    // The program name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last one: in "42 (a) b) S 7" the state is S and the parent 7.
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
        // Process folders have numeric names; entries such as "self" or "meminfo" are skipped.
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
        // A process may end between the listing and this read; readStat then fails and the pid is
        // passed over.
        if (readStat(pid, state, parent) && parent == self && state == 'Z') result.push_back(pid);
    });
    return result;
}

bool processIsLive(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return readStat(pid, state, parent) && state != 'Z' && state != 'X';
}

bool waitUntilGone(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The state is checked before the deadline, so a zero limit still gets one look.
    while (processIsLive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<pid_t> processesRunning(const std::filesystem::path& executable) {
    std::vector<pid_t> result;
    std::error_code ec;
    // The exe link holds a resolved path, so symbolic links in the argument must be resolved too.
    // If that fails, target stays empty and matches nothing.
    const auto target = std::filesystem::canonical(executable, ec);
    forEachPid([&](pid_t pid) {
        std::error_code readError;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", readError);
        if (!readError && exe == target && processIsLive(pid)) result.push_back(pid);
    });
    return result;
}

std::filesystem::path standInSwift() {
    return binaryDir() / "tests" / "fixtures" / "swift-toolchain" / "swift";
}

void makeStandInToolchain(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "usr" / "bin");
    // Throws if the link already exists, so each call needs a fresh folder.
    std::filesystem::create_symlink(standInSwift(), folder / "usr" / "bin" / "swift");
}

bool runningAsRoot() { return ::geteuid() == 0; }

std::vector<std::string> asUnprivileged(std::vector<std::string> command) {
    if (!runningAsRoot()) return command;
    std::vector<std::string> result = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    result.insert(result.end(), command.begin(), command.end());
    return result;
}

std::filesystem::path standInApplication(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    std::filesystem::copy_file(standInSwift(), target, std::filesystem::copy_options::overwrite_existing);
    // Another user must be able to pass through every parent folder. For /tmp/a/b this opens b and
    // a, and stops before /tmp itself.
    for (auto p = folder; p.has_relative_path() && p != std::filesystem::temp_directory_path(); p = p.parent_path())
        std::filesystem::permissions(p, std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                            std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add);
    // Replaces the mode with 0755, whatever the copy brought along.
    std::filesystem::permissions(target, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                             ~std::filesystem::perms::group_write);
    return target;
}

BackgroundProcess::BackgroundProcess(std::vector<std::string> command, std::map<std::string, std::string> environment) {
    QMChildProcess::Options options;
    // The command must not be empty: its first element is the program, the rest its arguments.
    options.executable = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    options.environment = std::move(environment);
    options.standardOutput = QMChildProcess::Stream::null;
    options.standardError = QMChildProcess::Stream::null;
    child_ = std::make_unique<QMChildProcess>(options);
}

BackgroundProcess::~BackgroundProcess() {
    // The group is signalled before the child is reaped, because a reaped pid can be given to
    // another process. Reaping also keeps the child out of later zombieChildren results.
    child_->signalGroup(SIGKILL);
    child_->waitFor(std::chrono::seconds(5));
    child_->reap();
}

pid_t BackgroundProcess::pid() const { return child_->pid(); }

bool BackgroundProcess::waitForListener(int port, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, as one whose connect failed can't be reused portably.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        // Stops early when the child has ended, instead of using up the limit.
        if (child_->poll()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t readPidFile(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string text = readFile(file);
        // The shell creates the file before writing to it, so only the final newline shows that
        // the number is complete. On timeout the result is -1, which kill would take as every
        // process it may signal; check for a positive pid first.
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::atoi(text.c_str()));
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qmtest
