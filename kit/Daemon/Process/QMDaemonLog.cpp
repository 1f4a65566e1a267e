/*
 * Builds a prefixed line and writes it to the standard error descriptor, looping until all of it
 * is out.
 */
#include "Daemon/Process/QMDaemonLog.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qm {

void daemonLog(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 14);
    line += "quillmered: ";
    line += message;
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        // An interrupted write is retried; other failures drop the rest.
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace qm
