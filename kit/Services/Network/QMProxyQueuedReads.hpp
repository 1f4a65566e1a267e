#pragma once

// Reads of a proxied connection's socket that tell what they leave queued, so
// that its reader knows when the socket is drained and may wait with
// qm::asyncWaitArrived (Core/QMArrivedWait.hpp) instead of having the socket
// watched again. A socket reports it (TCP_INQ) only once asked to; a reader
// asks when it waits a third time, as a connection that waits that often is
// kept alive (one system call for the connection's life).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qm::proxy {

// One read of at most `size` bytes into `data` (tried again when a signal
// interrupts it). `queued` becomes what the socket still holds after it when
// the socket reports that, 0 after a read that found nothing, -1 when not
// known. Answers as recvmsg does, errno included.
inline ssize_t receiveNotingQueued(int descriptor, void* data, std::size_t size, int flags, int& queued) {
    iovec part{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(descriptor, &message, flags);
    } while (n < 0 && errno == EINTR);
    queued = -1;
    if (n > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) std::memcpy(&queued, CMSG_DATA(c), sizeof(int));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        queued = 0;
    }
    return n;
}

// The waits of one reader of a socket: the third asks the socket to report
// what each read leaves queued.
class QueuedReportWaits {
public:
    void count(int descriptor) {
        if (++waits_ != 3) return;
        const int on = 1;
        reporting_ = ::setsockopt(descriptor, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
    }
    // The socket reports what reads leave queued.
    bool reporting() const { return reporting_; }

private:
    int waits_ = 0;
    bool reporting_ = false;
};

}  // namespace qm::proxy
