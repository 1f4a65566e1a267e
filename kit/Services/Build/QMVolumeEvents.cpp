/*
 * Connects a platform watcher to an async stream and ends both together.
 */
#include "Services/Build/QMVolumeEvents.hpp"

QMVolumeEvents::Changes::~Changes() { stop(); }

void QMVolumeEvents::Changes::stop() {
    // Either pointer may be null, after a move or a failed start, and repeated stops find no
    // watcher.
    if (watcher_) {
        watcher_->stop();
        watcher_.reset();
    }
    if (stream_) stream_->finish();
}

QMVolumeEvents::Changes QMVolumeEvents::changes(const WatcherFactory& makeWatcher) {
    Changes changes;
    changes.stream_ = std::make_shared<QMAsyncStream<Event>>();
    auto watcher = makeWatcher ? makeWatcher() : nullptr;
    // The callback shares the stream, so moving `Changes` leaves it valid.
    if (watcher && watcher->start([stream = changes.stream_] { stream->yield(Event{}); }))
        changes.watcher_ = std::move(watcher);
    return changes;
}
