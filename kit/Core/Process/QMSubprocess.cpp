#include "Core/Process/QMSubprocess.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/Text/QMLossyUTF8.hpp"
#include "Core/Text/QMTextLines.hpp"
#include "Core/Text/QMText.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kGracePeriod = 5s;   // blocking form: the wait after the limit
constexpr auto kKillAfter = 2s;     // SIGKILL follows SIGTERM after this

Clock::duration secondsToDuration(double seconds) {
    if (!(seconds > 0)) return Clock::duration::zero();
    // Far beyond any real limit; keeps the arithmetic below from overflowing.
    if (seconds > 1e9) seconds = 1e9;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Keeps up to `limit` bytes; says whether any had to be dropped.
bool appendBounded(std::string& target, const char* data, std::size_t size,
                   std::size_t limit = QMSubprocess::outputLimit) {
    const std::size_t room = target.size() >= limit ? 0 : limit - target.size();
    target.append(data, std::min(size, room));
    return size > room;
}

// Standard output always goes to a pipe; standard error to a pipe of its own,
// into the output pipe, or to the null device.
QMChildProcess::Options childOptions(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                     const std::optional<std::filesystem::path>& workingDirectory,
                                     const std::map<std::string, std::string>& environment, bool capturesErrorOutput,
                                     bool separatesErrorOutput) {
    QMChildProcess::Options options;
    options.executable = executable;
    options.arguments = arguments;
    options.workingDirectory = workingDirectory;
    options.environment = environment;
    options.standardOutput = QMChildProcess::Stream::pipe;
    if (separatesErrorOutput)
        options.standardError = QMChildProcess::Stream::pipe;
    else
        options.standardError = capturesErrorOutput ? QMChildProcess::Stream::toOutput : QMChildProcess::Stream::null;
    return options;
}

}  // namespace

std::optional<std::string> QMSubprocess::Result::lastMeaningfulLine() const {
    std::optional<std::string> last;
    for (const auto piece : qm::newlineSeparated(output)) {
        std::string line(qm::text::trimBlanks(piece));
        if (!line.empty()) last = std::move(line);
    }
    return last;
}

QMSubprocess::Result QMSubprocess::launchFailure(const std::filesystem::path& executable) {
    Result result;
    result.status = -1;
    result.output = executable.filename().string() + " is unavailable";
    result.launchFailed = true;
    return result;
}

QMSubprocess::Result QMSubprocess::runSynchronously(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const std::optional<std::filesystem::path>& workingDirectory,
                                                    const std::map<std::string, std::string>& environment,
                                                    bool capturesErrorOutput,
                                                    double timeout) {
    return runSynchronously(childOptions(executable, arguments, workingDirectory, environment, capturesErrorOutput, false),
                            timeout);
}

QMSubprocess::Result QMSubprocess::runSynchronously(QMChildProcess::Options options, double timeout) {
    options.standardOutput = QMChildProcess::Stream::pipe;
    if (options.standardError == QMChildProcess::Stream::pipe || options.standardError == QMChildProcess::Stream::inherit)
        options.standardError = QMChildProcess::Stream::null;
    std::unique_ptr<QMChildProcess> child;
    try {
        child = std::make_unique<QMChildProcess>(options);
    } catch (const std::system_error&) {
        return launchFailure(options.executable);
    }

    int fd = child->takeOutputDescriptor();
    std::string bytes;
    std::array<char, 65536> buffer;
    bool timedOut = false;
    bool killed = false;
    bool cut = false;
    auto deadline = Clock::now() + secondsToDuration(timeout);
    bool inGrace = false;
    Clock::time_point killAt = Clock::time_point::max();

    for (;;) {
        const bool exited = child->poll();
        // Done once the child has ended and its output is read; after a
        // time-out, only when nothing of its group is left for the SIGKILL.
        if (exited && fd < 0 && (!timedOut || killed || !child->groupHasOtherMembers())) break;
        const auto now = Clock::now();
        if (now >= deadline) {
            if (inGrace) break;
            inGrace = true;
            if (!exited) {
                timedOut = true;
                child->signalGroup(SIGTERM);
                killAt = now + kKillAfter;
            }
            deadline = now + kGracePeriod;
            continue;
        }
        if (timedOut && !killed && now >= killAt) {
            killed = true;
            if (!child->poll() || child->groupHasOtherMembers()) child->signalGroup(SIGKILL);
        }
        auto slice = std::min<Clock::duration>(deadline - now, 50ms);
        if (timedOut && !killed) slice = std::min<Clock::duration>(slice, std::max<Clock::duration>(killAt - now, 1ms));
        const int sliceMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, sliceMs);
            if (ready > 0) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n > 0) {
                    if (appendBounded(bytes, buffer.data(), static_cast<std::size_t>(n))) cut = true;
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ::close(fd);
                    fd = -1;
                }
            }
        } else if (!exited) {
            child->waitFor(std::chrono::milliseconds(sliceMs));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
        }
    }
    if (fd >= 0) ::close(fd);

    Result result;
    if (child->poll()) {
        result.status = *child->status();
        child->reap();
    } else {
        // Still not gone after SIGKILL and the grace period (stuck in the
        // kernel): its status cannot be read yet. It has been sent SIGKILL,
        // and the child object hands it to a reaper thread.
        child->signalGroup(SIGKILL);
        result.status = SIGKILL;
    }
    result.output = qm::decodeUTF8Lossy(bytes);
    result.timedOut = timedOut;
    result.outputCut = cut;
    result.standardOutputCut = cut;
    return result;
}

namespace {

// Everything one asynchronous run shares between its reader, exit and
// watchdog coroutines and its caller; all of them run on one strand (the
// caller only posts its cancellation there).
struct AsyncRun {
    AsyncRun(const boost::asio::any_io_executor& strand, QMSubprocess::Reading reading)
        : reading(reading), wake(strand), watchdog(strand) {}

    QMSubprocess::Reading reading;

    std::shared_ptr<QMChildProcess> child;
    std::unique_ptr<boost::asio::posix::stream_descriptor> outputPipe;
    std::unique_ptr<boost::asio::posix::stream_descriptor> errorPipe;
    std::string output;
    std::string errorOutput;
    int pending = 0;            // readers and the exit watcher still running
    bool watching = false;      // the watchdog coroutine still runs
    bool watchdogBusy = false;  // the watchdog is stopping the child
    bool timedOut = false;
    bool outputCut = false;     // standard output printed more than `reading.limit`
    bool errorCut = false;      // standard error did
    std::string errorTail;      // the last bytes of a standard error that was cut
    bool cancelled = false;     // the caller cancelled the run
    boost::asio::steady_timer wake;
    boost::asio::steady_timer watchdog;

    void finished() {
        --pending;
        wake.cancel();
    }
    void cancel() {
        cancelled = true;
        wake.cancel();
    }
    bool done() const { return pending == 0 && !watchdogBusy && !watching; }
    void closePipes() {
        boost::system::error_code ignored;
        if (outputPipe) outputPipe->close(ignored);
        if (errorPipe) errorPipe->close(ignored);
    }
};

// Reads a pipe to its end, keeping up to `limit` bytes; with a `tail`, the
// last bytes of what was dropped too (at most errorTailLimit of them).
boost::asio::awaitable<void> readAll(boost::asio::posix::stream_descriptor& pipe, std::string& target,
                                     std::size_t limit, bool& cut, std::string* tail) {
    std::array<char, 65536> buffer;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await pipe.async_read_some(
            boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        const std::size_t kept = target.size();
        if (appendBounded(target, buffer.data(), n, limit)) {
            cut = true;
            if (tail) {
                const std::size_t taken = target.size() - kept;
                tail->append(buffer.data() + taken, n - taken);
                // Trimmed now and then, so that the bytes kept stay bounded
                // and each is moved a bounded number of times.
                if (tail->size() > 2 * QMSubprocess::errorTailLimit)
                    tail->erase(0, tail->size() - QMSubprocess::errorTailLimit);
            }
        }
        if (ec) break;  // end of file, or closed by the watchdog
    }
}

boost::asio::awaitable<void> watch(std::shared_ptr<AsyncRun> run, Clock::duration limit) {
    run->watchdog.expires_after(limit);
    boost::system::error_code ec;
    co_await run->watchdog.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;  // the run ended in time, or was cancelled
    if (!run->child->poll()) {
        run->timedOut = true;
        run->watchdogBusy = true;
        co_await run->child->asyncTerminateGroup(kKillAfter);
        run->watchdogBusy = false;
        run->wake.cancel();
    }
    // The child is gone but something it left behind still holds the output
    // open: stop waiting for it.
    run->closePipes();
}

// Runs the child and waits, on the run's strand, until its readers, its exit
// watcher and its watchdog have all ended; only then does the run's frame go,
// also when the caller cancelled it. A cancelled run stops the child's group
// first and answers nothing.
boost::asio::awaitable<std::optional<QMSubprocess::Result>> runOnStrand(std::shared_ptr<AsyncRun> run,
                                                                        QMChildProcess::Options options,
                                                                        std::optional<double> timeout) {
    const boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
    if (run->cancelled) co_return std::nullopt;
    try {
        run->child = std::make_shared<QMChildProcess>(options);
    } catch (const std::system_error&) {
        co_return QMSubprocess::launchFailure(options.executable);
    }

    const auto launchReader = [&](int fd, std::unique_ptr<boost::asio::posix::stream_descriptor>& pipe,
                                  std::string& target, bool& cut, std::string* tail) {
        if (fd < 0) return;
        pipe = std::make_unique<boost::asio::posix::stream_descriptor>(strand, fd);
        ++run->pending;
        boost::asio::co_spawn(strand, readAll(*pipe, target, run->reading.limit, cut, tail),
                              [run](std::exception_ptr) { run->finished(); });
    };
    launchReader(run->child->takeOutputDescriptor(), run->outputPipe, run->output, run->outputCut, nullptr);
    launchReader(run->child->takeErrorDescriptor(), run->errorPipe, run->errorOutput, run->errorCut, &run->errorTail);
    ++run->pending;
    boost::asio::co_spawn(strand, run->child->asyncWait(), [run](std::exception_ptr) { run->finished(); });
    if (timeout) {
        run->watching = true;
        boost::asio::co_spawn(strand, watch(run, secondsToDuration(*timeout)), [run](std::exception_ptr) {
            run->watching = false;
            run->wake.cancel();
        });
    }

    bool stopped = false;
    while (!run->done()) {
        if (run->cancelled && !stopped) {
            stopped = true;
            // The watchdog lets go of the child; whatever of the group is still
            // there is stopped, and output a leftover holds open is not awaited.
            run->watchdog.cancel();
            co_await run->child->asyncTerminateGroup(kKillAfter);
            run->closePipes();
            continue;
        }
        if (run->pending == 0 && !run->watchdogBusy) run->watchdog.cancel();
        run->wake.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await run->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

    run->child->poll();
    const auto status = run->child->status().value_or(SIGKILL);
    run->child->reap();
    if (run->cancelled) co_return std::nullopt;
    QMSubprocess::Result result;
    result.status = status;
    if (run->reading.decodes) {
        result.output = qm::decodeUTF8Lossy(run->output);
        result.errorOutput = qm::decodeUTF8Lossy(run->errorOutput);
    } else {
        result.output = std::move(run->output);
        result.errorOutput = std::move(run->errorOutput);
    }
    if (run->errorTail.size() > QMSubprocess::errorTailLimit)
        run->errorTail.erase(0, run->errorTail.size() - QMSubprocess::errorTailLimit);
    result.errorOutputTail = run->reading.decodes ? qm::decodeUTF8Lossy(run->errorTail) : std::move(run->errorTail);
    result.timedOut = run->timedOut;
    result.outputCut = run->outputCut || run->errorCut;
    result.standardOutputCut = run->outputCut;
    result.errorOutputCut = run->errorCut;
    co_return result;
}

}  // namespace

boost::asio::awaitable<QMSubprocess::Result> QMSubprocess::run(QMChildProcess::Options options,
                                                             std::optional<double> timeout) {
    co_return co_await run(std::move(options), timeout, Reading{});
}

boost::asio::awaitable<QMSubprocess::Result> QMSubprocess::run(QMChildProcess::Options options,
                                                             std::optional<double> timeout, Reading reading) {
    const auto executable = options.executable;
    auto executor = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(executor);
    auto run = std::make_shared<AsyncRun>(strand, reading);
    // A cancellation of the caller reaches the run as a request posted to its
    // strand, never through co_spawn's own forwarding (which, in Boost 1.81, can
    // arrive after the run has ended and freed what it points into).
    auto caller = (co_await boost::asio::this_coro::cancellation_state).slot();
    if (caller.is_connected())
        caller.assign([run, strand](boost::asio::cancellation_type_t) {
            boost::asio::post(strand, [run] { run->cancel(); });
        });
    std::optional<Result> result;
    std::exception_ptr cancelled;
    try {
        auto operation = runOnStrand(run, std::move(options), timeout);
        result = co_await boost::asio::co_spawn(
            strand, std::move(operation),
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    } catch (const boost::system::system_error& error) {
        // Cancelled before the run began: nothing was started.
        if (error.code() == boost::asio::error::operation_aborted)
            cancelled = std::current_exception();
        else
            result = launchFailure(executable);
    } catch (const std::exception&) {
        result = launchFailure(executable);
    }
    if (caller.is_connected()) caller.clear();
    if (cancelled) std::rethrow_exception(cancelled);
    if (!result) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::move(*result);
}

boost::asio::awaitable<QMSubprocess::Result> QMSubprocess::run(
    std::filesystem::path executable, std::vector<std::string> arguments,
    std::optional<std::filesystem::path> workingDirectory, std::map<std::string, std::string> environment,
    bool capturesErrorOutput, bool separatesErrorOutput, std::optional<double> timeout) {
    auto options = childOptions(executable, arguments, workingDirectory, environment, capturesErrorOutput,
                                separatesErrorOutput);
    co_return co_await run(std::move(options), timeout);
}
