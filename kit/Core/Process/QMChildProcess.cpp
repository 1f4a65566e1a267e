/*
 * Starts a program with posix_spawn in its own process group, then treats its end as two steps:
 * noticing it (exited_) and collecting the zombie (reaped_). The waiting and stopping loops are
 * built on poll() and signalGroup(), which lock mutex_ for each call, so no lock is held while
 * they sleep. Processes below the child are found by scanning /proc and kept in descendants_. A
 * process-wide set of uncollected pids has its own lock; where both locks are needed, mutex_ is
 * taken first.
 */
#include "Core/Process/QMChildProcess.hpp"

#include "Core/Process/QMProcessStat.hpp"
#include "Core/Process/QMSpawnSupport.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>


namespace {

using namespace std::chrono_literals;

// The children started here and not yet collected, by pid: a pid stays here
// until its zombie is collected, so it names the child all that time.
struct StartedChildren {
    std::mutex mutex;
    std::set<pid_t> pids;
};

StartedChildren& startedChildren() {
    static StartedChildren* children = new StartedChildren;  // outlives every reaper thread
    return *children;
}

// Collects an ended child (its zombie) and lets go of its pid, together, so
// that no signal of signalStartedGroups meets the pid once it is free.
void collect(pid_t pid) {
    auto& started = startedChildren();
    std::lock_guard lock(started.mutex);
    // A signal handler can interrupt the wait, so it is retried. Callers have already seen the
    // child end, so the lock is not held for a running child.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    started.pids.erase(pid);
}

// A pidfd turns readable when its process ends, which waitFor() and asyncWait() rely on. On -1
// they fall back to short sleeps and timers.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// Resetting to -1 makes a second call do nothing; otherwise it could close a number that has since
// been given to another file.
void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct QMChildProcess::ProcessStat : QMProcessStat {
    pid_t pid = 0;
};

// If /proc cannot be opened the table is empty, and callers then see no processes besides the
// child.
std::vector<QMChildProcess::ProcessStat> QMChildProcess::processTable() {
    std::vector<ProcessStat> table;
    DIR* dir = ::opendir("/proc");
    if (!dir) return table;
    while (dirent* entry = ::readdir(dir)) {
        // /proc also lists entries that are not processes, such as "self" and "meminfo"; those of
        // processes start with a digit.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (auto read = readProcessStat(pid)) table.push_back(ProcessStat{*read, pid});
    }
    ::closedir(dir);
    return table;
}

QMChildProcess::QMChildProcess(const Options& options) {
    const std::string program = options.executable.string();
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // A throwing constructor runs no destructor, so the pipes are closed here. The error is passed
    // by value, before close() can change errno.
    auto fail = [&](int error) {
        closeFD(outPipe[0]);
        closeFD(outPipe[1]);
        closeFD(errPipe[0]);
        closeFD(errPipe[1]);
        throw std::system_error(error, std::generic_category(), "Couldn't start " + program);
    };
    if (options.executable.empty() || !options.executable.is_absolute()) fail(ENOENT);
    // Close-on-exec keeps these ends out of programs other threads start meanwhile; a stray copy
    // of the write end would hold back end of file. The dup2 actions below give the child copies
    // without the flag.
    if (options.standardOutput == Stream::pipe && ::pipe2(outPipe, O_CLOEXEC) != 0) fail(errno);
    if (options.standardError == Stream::pipe && ::pipe2(errPipe, O_CLOEXEC) != 0) fail(errno);
    int inputFD = -1;
    // Closes the file on return and on a throw from fail() alike; the child has its own duplicate
    // by then.
    struct InputCloser {
        int& fd;
        ~InputCloser() { closeFD(fd); }
    } inputCloser{inputFD};
    if (options.standardInput) {
        inputFD = ::memfd_create("qm-stdin", MFD_CLOEXEC);
        if (inputFD < 0) fail(errno);
        const std::string& bytes = *options.standardInput;
        // write() may take less than asked: if 4 of 10 bytes go first, the next round writes 6
        // from offset 4. An empty string skips the loop and the child reads end of file at once.
        for (std::size_t written = 0; written < bytes.size();) {
            const ssize_t n = ::write(inputFD, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(errno ? errno : EIO);
            written += static_cast<std::size_t>(n);
        }
        // The child's duplicate shares this file offset, so without rewinding it would start at
        // the end and read nothing.
        if (::lseek(inputFD, 0, SEEK_SET) != 0) fail(errno);
    }

    qm::spawn::Setup setup;
    // The child carries these actions out in the order they are added, before the program starts.
    auto& actions = setup.actions;
    // Given bytes win over a given descriptor; with neither, descriptor 0 is left as inherited.
    if (inputFD >= 0)
        posix_spawn_file_actions_adddup2(&actions, inputFD, 0);
    else if (options.standardInputDescriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.standardInputDescriptor, 0);
    switch (options.standardOutput) {
        case Stream::pipe: posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1); break;
        case Stream::null:
        case Stream::toOutput: posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0); break;
        case Stream::inherit: break;
    }
    // Must come after the switch for standard output: toOutput copies descriptor 1 as it stands at
    // that point.
    switch (options.standardError) {
        case Stream::pipe: posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2); break;
        case Stream::null: posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); break;
        case Stream::toOutput: posix_spawn_file_actions_adddup2(&actions, 1, 2); break;
        case Stream::inherit: break;
    }
    // Nothing but the three standard streams reaches the child, even a
    // descriptor another thread opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());

    auto& attributes = setup.attributes;
    sigset_t defaults, mask;
    // Ignored signals and the blocked mask survive exec, so a SIGTERM ignored or blocked here
    // would not stop the child. The two signals taken out cannot have their handling changed.
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    // Group 0 makes the child leader of a new group whose id is its own pid, which is why
    // kill(-pid_) reaches the group.
    posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawn applies the three settings above only when their flags are set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
    auto argv = qm::spawn::pointers(argStrings);
    std::vector<std::string> envStrings;
    if (options.inheritsEnvironment) {
        envStrings = qm::spawn::environmentWith(options.environment);
    } else {
        for (const auto& [key, value] : options.environment) envStrings.push_back(key + "=" + value);
    }
    auto envp = qm::spawn::pointers(envStrings);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (rc != 0) fail(rc);

    pid_ = pid;
    {
        auto& started = startedChildren();
        std::lock_guard lock(started.mutex);
        started.pids.insert(pid);
    }
    // The pid cannot have been reused yet, even if the child has already ended, because its zombie
    // is uncollected.
    pidfd_ = openPidfd(pid);
    // The reader sees end of file only once every write end is closed, this process's own
    // included.
    closeFD(outPipe[1]);
    closeFD(errPipe[1]);
    outputFD_ = outPipe[0];
    errorFD_ = errPipe[0];
}

QMChildProcess::~QMChildProcess() {
    closeFD(outputFD_);
    closeFD(errorFD_);
    closeFD(pidfd_);
    std::lock_guard lock(mutex_);
    // exited_ is what the last poll saw. A child that ended unnoticed goes to the thread below,
    // which then collects it at once.
    if (reaped_ || pid_ <= 0) return;
    const pid_t pid = pid_;
    if (exited_) {
        collect(pid);
        return;
    }
    // Still running: someone else stops it (or it ends by itself); whoever
    // does, the zombie must not stay. Its end is awaited without collecting
    // it, which collect() then does.
    std::thread([pid] {
        // The thread keeps a copy of the pid, not the object, which is going away. Waiting inside
        // collect() instead would hold the set's lock while the child runs and block
        // signalStartedGroups().
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        collect(pid);
    }).detach();
}

int QMChildProcess::takeOutputDescriptor() {
    std::lock_guard lock(mutex_);
    // Leaving -1 behind hands over ownership: the destructor then has nothing to close.
    return std::exchange(outputFD_, -1);
}

int QMChildProcess::takeErrorDescriptor() {
    std::lock_guard lock(mutex_);
    return std::exchange(errorFD_, -1);
}

bool QMChildProcess::pollLocked() {
    // Once the end is recorded waitid is not asked again, so the status stays available after the
    // zombie is gone.
    if (exited_) return true;
    siginfo_t info{};
    // WNOWAIT: note the end but keep the zombie, which holds the group id.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    // With WNOHANG, waitid also succeeds while the child runs; si_pid then stays 0.
    if (info.si_pid != pid_) return false;
    exited_ = true;
    // An exit code of 9 and a death by SIGKILL both give 9 here.
    status_ = info.si_status;  // exit code, or the signal number
    return true;
}

bool QMChildProcess::poll() {
    std::lock_guard lock(mutex_);
    return pollLocked();
}

bool QMChildProcess::hasExited() const {
    std::lock_guard lock(mutex_);
    return exited_;
}

// Answers from the last poll without asking the system, so it can be empty for a child that has
// just ended.
std::optional<int> QMChildProcess::status() const {
    std::lock_guard lock(mutex_);
    if (!exited_) return std::nullopt;
    return status_;
}

bool QMChildProcess::isReaped() const {
    std::lock_guard lock(mutex_);
    return reaped_;
}

bool QMChildProcess::waitFor(std::optional<std::chrono::milliseconds> limit) {
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    // Polling comes before the deadline check, so an ended child gives true even with a limit of
    // zero.
    while (!poll()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        int timeoutMs = 20;
        // The cast rounds down, so 1 is added: 0.4 ms left gives 1, not a busy loop on 0. With
        // 5000 ms left the wait is cut to 1000 and the loop comes round again.
        if (limit) timeoutMs = static_cast<int>(std::min<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 1000));
        // The result is ignored, as the loop's own poll() decides; the pidfd only cuts the sleep
        // short.
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, limit ? timeoutMs : 1000);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 20)));
        }
    }
    return true;
}

// The object must outlive this coroutine, which uses its members after each suspension.
boost::asio::awaitable<void> QMChildProcess::asyncWait() {
    auto executor = co_await boost::asio::this_coro::executor;
    if (pidfd_ >= 0) {
        // The stream descriptor closes what it holds, so it gets a duplicate and pidfd_ stays
        // open.
        const int dupFD = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
        if (dupFD >= 0) {
            boost::asio::posix::stream_descriptor descriptor(executor, dupFD);
            while (!poll()) {
                boost::system::error_code ec;
                co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                // Cancellation is passed on to the caller; another error falls through to the
                // timer.
                if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
                if (ec) break;
            }
        }
    }
    // Used when there is no usable pidfd. If the loop above saw the end, poll() is true and no
    // timer is started.
    boost::asio::steady_timer timer(executor);
    while (!poll()) {
        timer.expires_after(20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

void QMChildProcess::noteDescendantsLocked(const std::vector<ProcessStat>& table) {
    // Processes whose parent or process group is known are below the child: the
    // known ones are the child until it is reaped (its children are reparented
    // once it ends, so only a running child passes them on) and the noted
    // processes that are still the ones noted.
    const auto same = [&](const Descendant& noted) {
        return std::any_of(table.begin(), table.end(), [&](const ProcessStat& entry) {
            return entry.pid == noted.pid && entry.startTime == noted.startTime && entry.isLive();
        });
    };
    // The start time tells a reused pid apart: pid 500 noted with start 100 is dropped when the
    // table shows 500 with start 900.
    std::erase_if(descendants_, [&](const Descendant& noted) { return !same(noted); });
    std::set<pid_t> known;
    if (!reaped_) known.insert(pid_);
    for (const auto& noted : descendants_) known.insert(noted.pid);
    // The table need not list parents first. With child 100, 102 (parent 101) listed before 101
    // (parent 100), and each in its own group, the first pass adds 101, the second 102, and the
    // third adds nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : table) {
            if (!entry.isLive() || known.count(entry.pid) > 0) continue;
            // A group's id is its leader's pid, so one set of pids serves for both parents and
            // groups.
            if (known.count(entry.parent) == 0 && known.count(entry.group) == 0) continue;
            descendants_.push_back(Descendant{entry.pid, entry.startTime});
            known.insert(entry.pid);
            grew = true;
        }
    }
}

bool QMChildProcess::signalGroup(int signal) {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return false;
    // Looked up before signalling: once the signal ends the child, its children get another parent
    // and can no longer be traced through it.
    noteDescendantsLocked(processTable());
    bool signalled = false;
    if (!reaped_) signalled = ::kill(-pid_, signal) == 0 || ::kill(pid_, signal) == 0;
    // kill stands before the "or", so each noted process is signalled even after an earlier
    // success. A noted member of the child's own group can get the signal twice.
    for (const auto& noted : descendants_) signalled = ::kill(noted.pid, signal) == 0 || signalled;
    return signalled;
}

bool QMChildProcess::groupHasOtherMembers() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return false;
    const auto table = processTable();
    noteDescendantsLocked(table);
    // Tested before reaped_, so noted processes still count after the child has been collected.
    if (!descendants_.empty()) return true;
    if (reaped_) return false;
    return std::any_of(table.begin(), table.end(), [&](const ProcessStat& entry) {
        return entry.pid != pid_ && entry.group == pid_ && entry.isLive();
    });
}

void QMChildProcess::reap() {
    std::lock_guard lock(mutex_);
    if (reaped_ || !pollLocked()) return;
    // It has ended: collecting it does not wait.
    collect(pid_);
    // The pid may now name another process, so signalGroup() and noteDescendantsLocked() stop
    // using it.
    reaped_ = true;
}

int QMChildProcess::signalStartedGroups(const std::function<int(pid_t)>& signalFor) {
    auto& started = startedChildren();
    // Held while signalFor runs, so signalFor must not start or reap a child or call this function
    // again: that would deadlock.
    std::lock_guard lock(started.mutex);
    int signalled = 0;
    for (const pid_t pid : started.pids)
        if (const int signal = signalFor(pid); signal != 0 && ::kill(-pid, signal) == 0) ++signalled;
    return signalled;
}

void QMChildProcess::terminateGroup(std::chrono::milliseconds grace) {
    if (isReaped()) return;
    signalGroup(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // With a grace of zero the loop is skipped and SIGKILL follows at once if anything is left.
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll() && !groupHasOtherMembers()) break;
        // waitFor() returns as soon as the child ends. Other members may not be children of this
        // process and cannot be waited for that way, so they are looked for every 25 ms.
        if (!hasExited())
            waitFor(std::min<std::chrono::milliseconds>(
                50ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())));
        else
            std::this_thread::sleep_for(25ms);
    }
    if (!poll() || groupHasOtherMembers()) {
        signalGroup(SIGKILL);
        waitFor(1s);
    }
    // Comes last because the zombie must hold the group id until SIGKILL has been sent.
    reap();
}

// Takes the same steps as terminateGroup(), with timers in place of blocking waits.
boost::asio::awaitable<void> QMChildProcess::asyncTerminateGroup(std::chrono::milliseconds grace) {
    if (isReaped()) co_return;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    signalGroup(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll() && !groupHasOtherMembers()) break;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(25ms, deadline - std::chrono::steady_clock::now()));
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) break;  // cancelled: go on to the kill at once
    }
    if (!poll() || groupHasOtherMembers()) {
        signalGroup(SIGKILL);
        const auto killDeadline = std::chrono::steady_clock::now() + 1s;
        // The timer's error is not looked at: poll() and the deadline end this loop.
        while (!poll() && std::chrono::steady_clock::now() < killDeadline) {
            timer.expires_after(10ms);
            boost::system::error_code ec;
            co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }
    reap();
}
