/*
 * Turns each callback of a platform volume watcher into one empty element; without a started
 * watcher the stream stays unfinished.
 */
#include "Services/Projects/Watching/QMVolumeEvents.hpp"

QMVolumeEvents::Changes QMVolumeEvents::changes(const WatcherFactory& makeWatcher) {
    auto stream = std::make_shared<QMAsyncStream<Event>>();
    auto watcher = makeWatcher ? makeWatcher() : nullptr;
    if (!watcher || !watcher->start([stream] { stream->yield(Event{}); })) return Changes(stream, nullptr);
    return Changes(stream, std::move(watcher));
}
