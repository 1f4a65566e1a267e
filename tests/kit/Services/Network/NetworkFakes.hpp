/*
 * Lets a test replace the system's certificate trust and a UDP peer with objects it controls. The
 * trust store keeps its entries in one map that adding, trusting, untrusting and deleting all act
 * on, while a call log shows which changes were asked for and in what order. The responder binds a
 * loopback port in its constructor and passes a single datagram to the test's function on its own
 * thread, so a client reads port() and sends there.
 */
#pragma once

// Stand-ins of the certificate and routing tests: an in-memory trust store and
// a tiny UDP responder.

#include "Platform/QMTrustStore.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// Keeps certificates and their trust in memory; statuses can be forced.
class FakeTrustStore : public QMTrustStore {
public:
    std::map<std::string, bool> certificates;  // DER -> trusted
    // Changing calls are logged even when they fail; copyTrustSettings adds no entry, so reads
    // don't disturb a comparison of the whole list.
    std::vector<std::string> calls;
    std::int32_t addStatus = success;
    std::int32_t trustStatus = success;

    std::int32_t addCertificate(const std::string& der, const std::string& label) override {
        calls.push_back("add " + label);
        // A forced status returns before the map is touched, so it also hides a duplicate.
        if (addStatus != success) return addStatus;
        if (certificates.count(der)) return duplicateItem;
        certificates[der] = false;
        return success;
    }
    std::int32_t deleteCertificate(const std::string& der) override {
        calls.push_back("delete");
        return certificates.erase(der) ? success : itemNotFound;
    }
    std::int32_t copyTrustSettings(const std::string& der) override {
        auto it = certificates.find(der);
        return it != certificates.end() && it->second ? success : itemNotFound;
    }
    std::int32_t setTrustSettings(const std::string& der) override {
        calls.push_back("trust");
        if (trustStatus != success) return trustStatus;
        auto it = certificates.find(der);
        if (it == certificates.end()) return itemNotFound;
        it->second = true;
        return success;
    }
    std::int32_t removeTrustSettings(const std::string& der) override {
        calls.push_back("untrust");
        auto it = certificates.find(der);
        if (it == certificates.end()) return itemNotFound;
        it->second = false;
        return success;
    }
};

// Answers the first datagram it gets with a reply shaped by the test.
class TinyResponder {
public:
    explicit TinyResponder(std::function<std::string(std::string)> reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero, so the kernel picks a free port, which getsockname reads back.
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            char buffer[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            auto n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) return;
            auto answer = reply_(std::string(buffer, n));
            // An empty reply sends nothing, so the client gets no answer at all.
            if (!answer.empty())
                sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        });
    }
    ~TinyResponder() {
        // Wakes a thread still waiting in recvfrom, which then leaves through n <= 0; otherwise
        // the join would hang when no datagram came. The descriptor is closed only once the thread
        // is done with it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<std::string(std::string)> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace nettest
