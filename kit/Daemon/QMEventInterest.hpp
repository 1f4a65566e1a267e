#pragma once

// Which kinds of event someone is subscribed to right now, readable from any
// thread without waiting. The socket server keeps it current as connections
// subscribe, unsubscribe and go; the backend asks it before it builds an event, so
// events nobody would receive (a request log entry for every proxied request, say)
// cost next to nothing. Until a server keeps it, every kind counts as wanted, so a
// backend used without a socket server still delivers everything.

#include "Protocol/QMEventKind.hpp"

#include <atomic>
#include <cstdint>

class QMEventInterest {
public:
    // Whether an event of this kind would reach anyone.
    bool wants(QMEventKind kind) const {
        auto mask = mask_.load(std::memory_order_acquire);
        return (mask & (bit(kind) | bit(QMEventKind::all))) != 0;
    }

    // Replaces the wanted kinds; `all` among them means every kind.
    template <class Kinds>
    void set(const Kinds& kinds) {
        std::uint32_t mask = 0;
        for (QMEventKind kind : kinds) mask |= bit(kind);
        mask_.store(mask, std::memory_order_release);
    }

private:
    static constexpr std::uint32_t bit(QMEventKind kind) { return 1u << static_cast<unsigned>(kind); }

    std::atomic<std::uint32_t> mask_{bit(QMEventKind::all)};
};
