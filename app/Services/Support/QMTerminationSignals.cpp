#include "Services/Support/QMTerminationSignals.hpp"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The pipe of the one installed instance; the handler reads it without locks.
int pipeEnds[2] = {-1, -1};

extern "C" void onTerminationSignal(int signalNumber) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a pending quit; the write may then fail.
    [[maybe_unused]] auto written = ::write(pipeEnds[1], &number, 1);
    errno = saved;
}

}  // namespace

QMTerminationSignals::QMTerminationSignals(QObject* parent) : QObject(parent) {
    if (pipeEnds[0] >= 0) return;  // another instance already listens
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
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
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QMTerminationSignals::drain);
    installed_ = true;
}

QMTerminationSignals::~QMTerminationSignals() {
    if (!installed_) return;
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    ::sigaction(SIGINT, &previousInt_, nullptr);
    delete notifier_;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void QMTerminationSignals::drain() {
    unsigned char numbers[64];
    for (;;) {
        const auto count = ::read(pipeEnds[0], numbers, sizeof numbers);
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) Q_EMIT received(numbers[i]);
    }
}
