#pragma once

// One started child program and everything the system needs to control it:
// started by absolute path with an argument list (no shell), in a process group
// of its own, with close-on-exec descriptors and a reaper that is always this
// object (never waitpid(-1)). Both the run-to-completion runner and the server
// process manager are built on it.
//
// The child's end is observed without reaping it, so that the zombie keeps the
// process-group id reserved while the rest of the group may still need a
// signal; `reap()` collects it. A child that is still unreaped when the object
// goes away is handed to a small reaper thread.
//
// "The group" below is the child's process group together with every process
// found started below the child that moved into a process group of its own
// (the Swift package manager runs git so), and the members of such groups:
// each is noted when the group is signalled or looked at, while the child that
// started it still runs, and is known by its pid and start time from then on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QMChildProcess {
public:
    // Where a standard stream of the child goes.
    enum class Stream {
        inherit,   // the caller's own descriptor
        pipe,      // a new pipe whose read end the caller takes
        null,      // /dev/null
        toOutput,  // standard error only: the same place as standard output
    };

    struct Options {
        std::filesystem::path executable;               // absolute path, never looked up
        std::vector<std::string> arguments;             // without the program itself
        std::optional<std::filesystem::path> workingDirectory;
        std::map<std::string, std::string> environment; // set over the inherited environment
        // When false the child gets `environment` alone, nothing of this
        // process's own.
        bool inheritsEnvironment = true;
        Stream standardOutput = Stream::pipe;
        Stream standardError = Stream::null;
        // When set, the child reads these bytes on its standard input (held in
        // an anonymous file, so no size can make either side wait); else it
        // inherits the caller's.
        std::optional<std::string> standardInput;
        // Else, when not -1, the child reads this open descriptor (the caller
        // keeps and closes it), so that a large file is never held in memory.
        int standardInputDescriptor = -1;
    };

    // Starts the child. Throws std::system_error (with the errno of the
    // failure) when the program cannot be started.
    explicit QMChildProcess(const Options& options);
    ~QMChildProcess();
    QMChildProcess(const QMChildProcess&) = delete;
    QMChildProcess& operator=(const QMChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The read ends of the output pipes; the caller owns what it takes (-1 when
    // there is none or it was taken already).
    int takeOutputDescriptor();
    int takeErrorDescriptor();

    // Checks without blocking whether the child has ended; records its status
    // (the zombie stays until `reap()`).
    bool poll();
    // Blocks until the child has ended or the time has passed; true when ended.
    bool waitFor(std::optional<std::chrono::milliseconds> limit);
    // Suspends until the child has ended.
    boost::asio::awaitable<void> asyncWait();

    bool hasExited() const;
    // The exit code, or the signal number for a child ended by a signal.
    std::optional<int> status() const;

    // Signals the whole group: the process group only while the leader is not
    // yet reaped (its pid, and so the group id, cannot have been reused), the
    // processes noted below it while each is still the process that was noted.
    // False when nothing was signalled.
    bool signalGroup(int signal);
    // Whether any other live process is still in the child's group.
    bool groupHasOtherMembers();
    // Collects an ended child; does nothing while it runs or once reaped.
    void reap();
    bool isReaped() const;

    // Signals the process group of every child this process started here and
    // has not collected yet (live, or ended and not reaped), with the signal
    // `signalFor` answers for its pid (0: none); answers how many were
    // signalled. A child is collected only while no signal is being sent, so
    // that a pid is never signalled once it may name another process.
    static int signalStartedGroups(const std::function<int(pid_t)>& signalFor);

    // Stops the group: SIGTERM, then SIGKILL when the leader or any member is
    // still there after `grace`; finally reaps the leader (a leader that has
    // not ended within a second of SIGKILL is left to the reaper thread).
    // Blocking and suspending forms.
    void terminateGroup(std::chrono::milliseconds grace = std::chrono::seconds(2));
    boost::asio::awaitable<void> asyncTerminateGroup(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    struct Descendant {
        pid_t pid = 0;
        unsigned long long startTime = 0;
    };
    // One process as /proc shows it.
    struct ProcessStat;
    static std::vector<ProcessStat> processTable();

    bool pollLocked();
    // Notes the processes now below the child (see above), from a table of
    // every process; under the lock.
    void noteDescendantsLocked(const std::vector<ProcessStat>& table);

    mutable std::mutex mutex_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int outputFD_ = -1;
    int errorFD_ = -1;
    bool exited_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::vector<Descendant> descendants_;
};
