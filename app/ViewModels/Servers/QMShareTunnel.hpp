#pragma once

// How a server model opens the tunnel of a share: a tunnel client for the
// server's local port and the account's key, and the executor on which the
// client works (the kit thread).

#include "Core/Async.hpp"
#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct QMShareTunnel {
    std::shared_ptr<QMTunnelClient> client;
    qm::Executor executor;

    using Opener = std::function<QMShareTunnel(std::int64_t localPort, std::string apiKey)>;

    // Tunnels to the relay chosen by the settings, with tokens of the shared
    // token service, working on `executor`.
    static Opener opener(qm::Executor executor) {
        return [executor](std::int64_t localPort, std::string apiKey) {
            return QMShareTunnel{
                QMTunnelClient::create(executor, static_cast<int>(localPort), std::move(apiKey), std::nullopt),
                executor};
        };
    }
};

// The tunnel a model holds: closed when the holder goes, so that a share never
// outlives its model.
struct QMHeldTunnel {
    std::shared_ptr<QMTunnelClient> client;
    QMHeldTunnel() = default;
    QMHeldTunnel(const QMHeldTunnel&) = delete;
    QMHeldTunnel& operator=(const QMHeldTunnel&) = delete;
    ~QMHeldTunnel() {
        if (client) client->close();
    }
};
