#pragma once

// A plain SMTP client for bursts against the mail catcher: one connection, one
// message after another, each sent once its envelope was answered.

#include "QMTestSupport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

// Sends up to `count` messages with the subjects "<prefix>-<n>" over one
// connection to 127.0.0.1:`port` and answers the subjects that were
// acknowledged ("250 2.0.0 Ok: queued"), counting each in `acknowledged`. It
// stops at the first other answer, a closed connection or `stop`. `headers`
// (whole lines) go before each subject.
inline std::vector<std::string> sendSMTPBurst(std::uint16_t port, const std::string& prefix, int count,
                                              std::atomic<int>* acknowledged = nullptr,
                                              const std::atomic<bool>* stop = nullptr,
                                              const std::string& headers = {}) {
    std::vector<std::string> kept;
    const int fd = connectLoopbackTCP(port, 10);
    if (fd < 0) return kept;
    std::string pending;
    // The next reply line, without its CR LF; "" when the connection ended.
    auto line = [&]() -> std::string {
        for (;;) {
            if (auto end = pending.find("\r\n"); end != std::string::npos) {
                std::string text = pending.substr(0, end);
                pending.erase(0, end + 2);
                return text;
            }
            char buffer[4096];
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    };
    auto send = [&](const std::string& text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    if (line().starts_with("220")) {
        for (int n = 0; n < count && !(stop && stop->load()); ++n) {
            const std::string subject = prefix + "-" + std::to_string(n);
            if (!send("MAIL FROM:<app@shop.test>\r\nRCPT TO:<user@example.test>\r\nDATA\r\n") ||
                !line().starts_with("250") || !line().starts_with("250") || !line().starts_with("354"))
                break;
            if (!send(headers + "Subject: " + subject + "\r\n\r\nHello\r\n.\r\n") || line() != "250 2.0.0 Ok: queued")
                break;
            kept.push_back(subject);
            if (acknowledged) ++*acknowledged;
        }
        send("QUIT\r\n");
    }
    ::close(fd);
    return kept;
}

}  // namespace qmtest
