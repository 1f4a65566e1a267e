#pragma once

// A stream with one element per volume event: a volume appeared, disappeared
// or moved. Callers re-check what they care about on each element.

#include "Core/Async.hpp"
#include "Platform/QMVolumeWatcher.hpp"
#include "Services/Projects/Watching/QMWatchedStream.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QMVolumeEvents {
public:
    using Event = std::monostate;
    using WatcherFactory = std::function<std::unique_ptr<QMVolumeWatcher>()>;

    // The reading end; when the platform's watch cannot be set up it stays
    // open without ever yielding.
    using Changes = QMWatchedStream<Event, QMVolumeWatcher>;

    static Changes changes(const WatcherFactory& makeWatcher = &QMVolumeWatcher::make);
};
