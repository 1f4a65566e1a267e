/*
 * Entries queue under mutex_ in add(), which sends them itself once a batch is full and otherwise
 * arms a timer whose tick() sends them. While the stream has not taken the last send, sendLocked()
 * leaves the queue alone and the timer is armed again. Methods ending in Locked expect the caller
 * to hold mutex_.
 */
#include "Daemon/Service/QMRequestLogOutbox.hpp"

#include "Protocol/QMEvent.hpp"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

QMRequestLogOutbox::QMRequestLogOutbox(qm::Executor executor, std::shared_ptr<QMEventStream> events,
                                       std::shared_ptr<QMEventInterest> interest, Limits limits)
    : limits_(limits), events_(std::move(events)), interest_(std::move(interest)), timer_(std::move(executor)) {}

// add() counts an entry in and out with this same sum, so an entry must not change while it waits.
// A 10-byte path alone gives 320 + 6 * 10 = 380.
std::size_t QMRequestLogOutbox::reckonedBytes(const QMLogEntry& entry) {
    // Every byte of outside text may be written as a six-character escape.
    constexpr std::size_t escaped = 6;
    // The id, times, numbers, method, source and member names.
    constexpr std::size_t fixed = 320;
    std::size_t text = entry.path.size();
    if (entry.requestHeaders)
        for (const auto& [name, value] : *entry.requestHeaders) text += name.size() + value.size() + 6;
    if (entry.errorMessage) text += entry.errorMessage->size();
    return fixed + escaped * text;
}

void QMRequestLogOutbox::add(QMLogEntry entry) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    waitingBytes_ += reckonedBytes(entry);
    waiting_.push_back(std::move(entry));
    // The reader is behind: the oldest give way, counted.
    while (waiting_.size() > 1 &&
           (waiting_.size() > limits_.waitingEntries || waitingBytes_ > limits_.waitingBytes)) {
        // The newest entry is never cut, even when it alone exceeds waitingBytes.
        auto& oldest = waiting_.front();
        waitingBytes_ -= reckonedBytes(oldest);
        ++cut_[oldest.projectID];
        waiting_.pop_front();
    }
    // False from sendLocked() means nothing waits, so no timer is needed.
    if ((waiting_.size() >= limits_.batchEntries || waitingBytes_ >= limits_.batchBytes) && !sendLocked()) return;
    armLocked();
}

void QMRequestLogOutbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropLocked();
    }
    // The timer is not thread-safe, so it is touched only on its executor.
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

std::size_t QMRequestLogOutbox::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool QMRequestLogOutbox::sendLocked() {
    if (waiting_.empty()) return false;
    if (events_->taken() < sentMark_) return true;
    std::vector<QMEvent> batches;
    std::vector<QMLogEntry> batch;
    std::size_t batchBytes = 0;
    auto finishBatch = [&] {
        // The cut counts travel with the first batch alone, or they would be reported twice.
        batches.push_back(QMEvent::requestsLogged(std::move(batch), batches.empty() ? std::move(cut_) : decltype(cut_){}));
        batch = {};
        batchBytes = 0;
    };
    for (auto& entry : waiting_) {
        const auto bytes = reckonedBytes(entry);
        // An entry larger than batchBytes still goes out, in a batch of its own.
        if (!batch.empty() && (batch.size() >= limits_.batchEntries || batchBytes + bytes > limits_.batchBytes))
            finishBatch();
        batchBytes += bytes;
        batch.push_back(std::move(entry));
    }
    finishBatch();
    std::deque<QMLogEntry>().swap(waiting_);
    waitingBytes_ = 0;
    cut_.clear();
    events_->yieldAll(std::move(batches));
    // What the stream has been given so far, these among it (or a little more,
    // when others add meanwhile: the next send then waits for those too).
    const auto pending = events_->pending();
    // With 10 taken and 3 pending the mark is 13, and sendLocked() holds back until taken()
    // reaches it.
    sentMark_ = events_->taken() + pending;
    return false;
}

void QMRequestLogOutbox::dropLocked() {
    std::deque<QMLogEntry>().swap(waiting_);
    waitingBytes_ = 0;
    cut_.clear();
}

void QMRequestLogOutbox::armLocked() {
    // One timer serves all that wait; setting it again would put off the entries already waiting.
    if (armed_) return;
    armed_ = true;
    // The weak pointer lets the outbox be destroyed while a timer is pending.
    boost::asio::post(timer_.get_executor(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->timer_.expires_after(self->limits_.interval);
        self->timer_.async_wait([weak](const boost::system::error_code& error) {
            if (error) return;
            if (auto self = weak.lock()) self->tick();
        });
    });
}

void QMRequestLogOutbox::tick() {
    std::lock_guard lock(mutex_);
    // Cleared first, or armLocked() below would do nothing.
    armed_ = false;
    if (closed_) return;
    // Nobody watches any more: what waits is not for anyone.
    if (!interest_->wants(QMEventKind::logs)) {
        dropLocked();
        return;
    }
    if (sendLocked()) armLocked();
}
