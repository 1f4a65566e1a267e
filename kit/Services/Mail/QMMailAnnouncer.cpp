#include "Services/Mail/QMMailAnnouncer.hpp"

#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

void QMMailAnnouncer::caught(QMMailMessage message) {
    const auto file = QMMailStore::filename(message);
    // Fitting a large message takes its time: before the lock.
    auto fitted = qm::mail::fitted(QMMailParser::withRawText(std::move(message)));
    std::lock_guard lock(changing_);
    // The folder's index makes this a look at the oldest entries, not a read
    // of the whole folder.
    auto removed = store_.prune(QMMailStore::messageCap);
    untoldRemovals_.insert(untoldRemovals_.end(), removed.begin(), removed.end());
    std::error_code error;
    if (!std::filesystem::exists(store_.directory() / file, error)) return;
    if (untoldRemovals_.size() <= removalsAtMost) {
        queue(QMEvent::mailReceived(std::move(fitted), std::exchange(untoldRemovals_, {})));
        return;
    }
    queue(QMEvent::mailReceived(std::move(fitted)));
    queue(QMEvent::mailChanged(changedMailbox()));
}

void QMMailAnnouncer::announcePrunes() {
    {
        std::lock_guard lock(changing_);
        if (untoldRemovals_.empty()) return;
    }
    // The files new since the last list are read before the lock.
    mailbox();
    std::lock_guard lock(changing_);
    if (untoldRemovals_.empty()) return;
    queue(QMEvent::mailChanged(changedMailbox()));
}

std::vector<QMMailMessage> QMMailAnnouncer::deleteMessage(const QMUUID& id) {
    // The files new since the last list are read before the lock: the list
    // under it reads only what arrives meanwhile.
    mailbox();
    std::lock_guard lock(changing_);
    store_.deleteMessage(id);
    auto list = changedMailbox();
    queue(QMEvent::mailChanged(list));
    return list;
}

void QMMailAnnouncer::clearAll() {
    std::lock_guard lock(changing_);
    store_.clearAll();
    untoldRemovals_.clear();
    queue(QMEvent::mailChanged({}));
}

std::vector<QMMailMessage> QMMailAnnouncer::changedMailbox() {
    // Mail saved and not announced yet counts in the folder: pruned to the
    // cap first, the list is the whole folder, where a list of more would be
    // cut by date and could leave out a message announced before (whose
    // mailReceived does not come again).
    store_.prune(QMMailStore::messageCap);
    untoldRemovals_.clear();
    return mailbox();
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
