/*
 * Replaces the running program with a fresh start of itself, and ejects a volume named on the
 * command line. relaunch() waits a limited time for the daemon to stop and its owner lock to come
 * free, then starts the helper and queues the quit. The helper is forked twice and sits in a new
 * session, so it outlives this process; it polls the old pid and execs the program once that is
 * gone.
 */
#include "Services/Support/QMRelaunch.hpp"

#include "Daemon/Process/QMOwnerLock.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Support/QMVolumeEject.hpp"
#include "Services/Support/QMQuit.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Only the first occurrence of the argument counts; as the last argument, with no path after it,
// it yields nothing.
std::optional<fs::path> QMAppRelocator::pendingEjectVolume(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != ejectArgument) continue;
        if (i + 1 < arguments.size()) return fs::path(arguments[i + 1]);
        return std::nullopt;
    }
    return std::nullopt;
}

void QMAppRelocator::handlePendingEject(const std::vector<std::string>& arguments) {
    auto volume = pendingEjectVolume(arguments);
    if (!volume) return;
    // The path is a parameter rather than a capture: parameters are copied into the coroutine's
    // frame, while the lambda object is gone once this statement ends.
    QMTask::spawn([](fs::path volume) -> qm::async<void> {
        try {
            auto ejecting = QMVolumeEject::eject(volume);
            co_await std::move(ejecting);
        } catch (...) {
        }
    }(*volume)).detach();
}

namespace {

// Only async-signal-safe calls from here on: the helper is forked from a
// process with threads.
bool stillRunning(pid_t pid, const char* statPath) {
    // Signal 0 only probes. Any error but ESRCH, such as EPERM, still means that the pid exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A process that has ended but is not yet reaped (a zombie) counts as gone.
    int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    ssize_t count = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (count <= 0) return false;
    buffer[count] = '\0';
    const char* close = std::strrchr(buffer, ')');
    return !(close && close[1] == ' ' && close[2] == 'Z');
}

void pause(long milliseconds) {
    // 400 becomes 0 s and 400,000,000 ns. An interrupted nanosleep writes back the time left, so
    // the loop resumes with the remainder.
    timespec duration{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
    while (::nanosleep(&duration, &duration) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<pid_t> QMRelaunch::startHelper(pid_t waitFor, const fs::path& program,
                                             const std::vector<std::string>& arguments) {
    if (!program.is_absolute()) return std::nullopt;
    // Everything the helper needs is prepared before the fork.
    std::string path = program.string();
    std::vector<std::string> strings = arguments;
    if (strings.empty()) strings.push_back(path);
    // The pointers refer into strings, which must not be changed or resized after this. execv
    // needs the closing null.
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string statPath = "/proc/" + std::to_string(waitFor) + "/stat";
    // The cap bounds the helper's closing loop where the descriptor limit is very high; 1024
    // serves when no limit is reported.
    const long maxDescriptor = std::min<long>(::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024, 65536);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    // The middle process exits at once, so the helper is adopted elsewhere and this process has
    // only the middle one to reap.
    if (child == 0) {
        ::setsid();
        pid_t helper = ::fork();
        if (helper != 0) {
            // Tell the parent the helper's pid, then leave it to init.
            ::write(pipeFds[1], &helper, sizeof(helper));
            ::_exit(helper > 0 ? 0 : 1);
        }
        int keep = pipeFds[1];
        (void)keep;
        // Descriptors not marked close-on-exec would otherwise stay open in the new program, and
        // all of them during the wait.
        for (long fd = 3; fd < maxDescriptor; ++fd) ::close(static_cast<int>(fd));
        int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            if (devNull > 0) ::close(devNull);
        }
        // The signal mask survives execv, so signals blocked in the forking thread would stay
        // blocked in the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        while (stillRunning(waitFor, statPath.c_str())) pause(100);
        pause(400);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    pid_t helper = -1;
    ssize_t count;
    do {
        count = ::read(pipeFds[0], &helper, sizeof(helper));
    } while (count < 0 && errno == EINTR);
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed second fork arrives as -1, and a middle process that ended before writing gives a
    // count of 0.
    if (count != sizeof(helper) || helper <= 0) return std::nullopt;
    return helper;
}

qm::async<void> QMRelaunch::relaunch(std::function<qm::async<void>()> stoppingDaemon) {
    const pid_t self = ::getpid();
    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    std::vector<std::string> arguments;
    for (const auto& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
    if (!arguments.empty()) arguments.front() = program.string();

    if (stoppingDaemon) {
        // The shutdown gets 3 s; the relaunch goes on without it after that.
        auto done = std::make_shared<bool>(false);
        auto task = QMTask::spawn(stoppingDaemon(), [done] { *done = true; });
        for (int waited = 0; !*done && waited < daemonShutdownLimitSeconds * 1000; waited += 50) {
            auto pausing = qm::gui::sleep(std::chrono::milliseconds(50));
            co_await std::move(pausing);
        }
        if (!*done) task.detach();
        const auto lockPath = QMOwnerLock::defaultPath();
        for (auto waited = std::chrono::milliseconds(0); waited < ownerLockWait; waited += std::chrono::milliseconds(150)) {
            // Acquiring the lock shows that its owner has let go. It is released at once, because
            // only the probe was wanted and the next owner must be able to take it.
            QMOwnerLock probe(lockPath);
            if (probe.tryAcquire()) {
                probe.release();
                break;
            }
            auto pausing = qm::gui::sleep(std::chrono::milliseconds(150));
            co_await std::move(pausing);
        }
    }
    if (!error) startHelper(self, program, arguments);
    // Queued for a later turn of the event loop, so the quit does not run inside this coroutine.
    QTimer::singleShot(0, qApp, [] { QMQuit::now(); });
}
