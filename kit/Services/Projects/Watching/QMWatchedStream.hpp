#pragma once

// The reading end of a stream that a platform watcher feeds. Ending it (stop)
// stops the watcher and finishes the stream; destroying it stops the watcher.

#include "Core/Async.hpp"

#include <chrono>
#include <memory>
#include <optional>

template <class T, class Watcher>
class QMWatchedStream {
public:
    QMWatchedStream(std::shared_ptr<QMAsyncStream<T>> stream, std::unique_ptr<Watcher> watcher)
        : stream_(std::move(stream)), watcher_(std::move(watcher)) {}
    QMWatchedStream(QMWatchedStream&&) noexcept = default;
    QMWatchedStream& operator=(QMWatchedStream&& other) noexcept {
        if (this != &other) {
            stop();
            stream_ = std::move(other.stream_);
            watcher_ = std::move(other.watcher_);
        }
        return *this;
    }
    // Going away stops the watcher but wakes nobody: its reader is whoever
    // held it, and a frame dropped while a context shuts down must not touch
    // the channel it was waiting on.
    ~QMWatchedStream() {
        if (watcher_) watcher_->stop();
    }

    // The next element; none once the stream has ended.
    qm::async<std::optional<T>> next() { return stream_->next(); }
    // From a plain thread: the next element, or none after `timeout` or at the end.
    template <class Rep, class Period>
    std::optional<T> nextBlocking(std::chrono::duration<Rep, Period> timeout) {
        return stream_->nextBlocking(timeout);
    }
    bool isFinished() const { return stream_->isFinished(); }

    void stop() {
        if (watcher_) {
            watcher_->stop();
            watcher_.reset();
        }
        if (stream_) stream_->finish();
    }

private:
    std::shared_ptr<QMAsyncStream<T>> stream_;
    std::unique_ptr<Watcher> watcher_;
};
