#pragma once

// A stream with one element per volume event: a volume appeared, disappeared
// or moved. Callers re-check what they care about on each element.

#include "Core/Async.hpp"
#include "Platform/QMVolumeWatcher.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QMVolumeEvents {
public:
    using Event = std::monostate;
    using WatcherFactory = std::function<std::unique_ptr<QMVolumeWatcher>()>;

    // The reading end; ending it (stop, or destroying it) stops the watching.
    // When the platform's watch cannot be set up it stays open without ever
    // yielding.
    class Changes {
    public:
        Changes(Changes&&) noexcept = default;
        Changes& operator=(Changes&&) noexcept = default;
        ~Changes();

        qm::async<std::optional<Event>> next() { return stream_->next(); }
        template <class Rep, class Period>
        std::optional<Event> nextBlocking(std::chrono::duration<Rep, Period> timeout) {
            return stream_->nextBlocking(timeout);
        }
        void stop();

    private:
        friend class QMVolumeEvents;
        Changes() = default;
        std::shared_ptr<QMAsyncStream<Event>> stream_;
        std::unique_ptr<QMVolumeWatcher> watcher_;
    };

    static Changes changes(const WatcherFactory& makeWatcher = &QMVolumeWatcher::make);
};
