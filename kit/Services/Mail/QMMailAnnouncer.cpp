#include "Services/Mail/QMMailAnnouncer.hpp"

#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

void QMMailAnnouncer::caught(const QMMailMessage& message) {
    // Fitting a large message takes its time: before the lock.
    auto event = QMEvent::mailReceived(qm::mail::fitted(QMMailParser::withRawText(message)));
    std::lock_guard lock(changing_);
    // The folder's index makes this a look at the oldest entries, not a read
    // of the whole folder.
    if (!store_.prune(QMMailStore::messageCap).empty()) pruned_ = true;
    std::error_code error;
    if (!std::filesystem::exists(store_.directory() / QMMailStore::filename(message), error)) return;
    queue(std::move(event));
}

void QMMailAnnouncer::announcePrunes() {
    // The files new since the last list are read before the lock.
    mailbox();
    std::lock_guard lock(changing_);
    if (!pruned_) return;
    pruned_ = false;
    queue(QMEvent::mailChanged(mailbox()));
}

std::vector<QMMailMessage> QMMailAnnouncer::deleteMessage(const QMUUID& id) {
    // The files new since the last list are read before the lock: the list
    // under it reads only what arrives meanwhile.
    mailbox();
    std::lock_guard lock(changing_);
    store_.deleteMessage(id);
    auto list = mailbox();
    queue(QMEvent::mailChanged(list));
    return list;
}

void QMMailAnnouncer::clearAll() {
    std::lock_guard lock(changing_);
    store_.clearAll();
    pruned_ = false;
    queue(QMEvent::mailChanged({}));
}

std::vector<QMMailMessage> QMMailAnnouncer::mailbox() const {
    auto all = store_.loadAll(qm::mail::summary);
    if (all.size() > qm::mail::mailboxMessagesAtMost) all.resize(qm::mail::mailboxMessagesAtMost);
    return all;
}

std::vector<QMEvent> QMMailAnnouncer::takeEvents() {
    std::lock_guard lock(queueMutex_);
    return std::exchange(events_, {});
}

void QMMailAnnouncer::queue(QMEvent event) {
    std::lock_guard lock(queueMutex_);
    events_.push_back(std::move(event));
}
