#include "Services/Support/QMTerminationSignals.hpp"

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// The pipe of the one installed instance; the handler writes it without locks.
int pipeEnds[2] = {-1, -1};

// Written by the object going: the reading thread ends.
constexpr unsigned char stopByte = 0;

extern "C" void onTerminationSignal(int signalNumber) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a pending quit; the write may then fail.
    [[maybe_unused]] auto written = ::write(pipeEnds[1], &number, 1);
    errno = saved;
}

void say(const char* text) { [[maybe_unused]] auto written = ::write(STDERR_FILENO, text, std::strlen(text)); }

}  // namespace

QMTerminationSignals::QMTerminationSignals(QObject* parent) : QObject(parent) {
    if (pipeEnds[0] >= 0) return;  // another instance already listens
    // The reading end blocks (its thread waits there); the handler's end never does.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0 || ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK) != 0) {
        if (pipeEnds[0] >= 0) {
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
        }
        pipeEnds[0] = pipeEnds[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &previousTerm_) != 0 || ::sigaction(SIGINT, &action, &previousInt_) != 0) {
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        pipeEnds[0] = pipeEnds[1] = -1;
        return;
    }
    installed_ = true;
    watcher_ = std::thread([this] { watch(); });
}

QMTerminationSignals::~QMTerminationSignals() {
    if (!installed_) return;
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    ::sigaction(SIGINT, &previousInt_, nullptr);
    stopping_ = true;
    // Wakes the thread where it waits (a full pipe wakes it anyway).
    [[maybe_unused]] auto written = ::write(pipeEnds[1], &stopByte, 1);
    watcher_.join();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void QMTerminationSignals::watch() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> firstAt;
    int first = 0;
    for (;;) {
        if (stopping_) return;
        // Half a second at most between looks at whether the object goes.
        auto wait = std::chrono::milliseconds(500);
        // A quit that waits for an engine's save counts its limit from the
        // end of that wait.
        if (firstAt && answered_ && held_) firstAt = Clock::now();
        if (firstAt) {
            const bool answered = answered_;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *firstAt + (answered ? quitLimit : answerLimit) - Clock::now());
            if (left.count() <= 0)
                endProcess(first, answered ? "Quillmere: the quit did not end within 30 s; ending now\n"
                                           : "Quillmere: the window did not take the quit within 3 s; ending now\n");
            wait = std::min(wait, left);
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) continue;
        unsigned char number = 0;
        const auto count = ::read(pipeEnds[0], &number, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || number == stopByte) return;
        if (!firstAt) {
            firstAt = Clock::now();
            first = number;
        }
        // Every signal reaches the GUI thread, in order; the first one's
        // limits hold for the quit.
        const int signalNumber = number;
        QMetaObject::invokeMethod(
            this,
            [this, signalNumber] {
                answered_ = true;
                Q_EMIT received(signalNumber);
            },
            Qt::QueuedConnection);
    }
}

void QMTerminationSignals::endProcess(int signalNumber, const char* why) {
    say(why);
    if (ending) ending();
    // The signal's own effect, so that whoever sent it sees it in the status.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signalNumber, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::pthread_kill(::pthread_self(), signalNumber);
    // A signal whose default does not end the process (none of these) or a
    // kill that failed: end anyway.
    ::_exit(128 + signalNumber);
}
