#pragma once

// The changes an owner of caught mail makes to its folder, and the events that
// tell them, in one order. Each change is made and its event queued under one
// lock, so that a subscriber that keeps its list from the events agrees with
// the folder whatever arrives and whoever clears meanwhile: a caught message
// is announced only while its file is there (never after the clear, delete or
// prune that removed it), and a clear or a delete announces the folder as it
// left it (a message saved meanwhile is announced after it, and may be in
// that list already: a list kept from the events holds each message once, and
// still drops what such an announcement tells removed).
//
// The operations do file work that grows with the folder and the messages:
// they are for threads of their own, never the thread that emits the events.
// The events wait here until the owner takes them, in the order of the
// changes; whoever takes them takes all that wait.

#include "Core/QMUUID.hpp"
#include "Models/QMMailMessage.hpp"
#include "Protocol/QMEvent.hpp"
#include "Services/Mail/QMMailStore.hpp"

#include <mutex>
#include <vector>

class QMMailAnnouncer {
public:
    explicit QMMailAnnouncer(QMMailStore store) : store_(std::move(store)) {}

    // For a message the catcher's keeper saved: prunes the folder to the
    // store's cap (by arrival: the message itself arrived last) and queues
    // mailReceived with the message (whole when one frame carries it, lighter
    // otherwise) and the ids the prunes removed since the last event, unless
    // its file is gone by then (its removals then wait for the next event).
    // Removals of more than `removalsAtMost` messages are told by the
    // mailbox instead: mailReceived without them, then mailChanged.
    void caught(QMMailMessage message);
    // Queues mailChanged with the mailbox when prunes removed messages that
    // no event has told of yet, so that a list kept from the events loses
    // what the folder lost. Called after a batch of caught messages.
    void announcePrunes();
    // Removes the stored message of the id and queues mailChanged with the
    // mailbox that remains, which it answers.
    std::vector<QMMailMessage> deleteMessage(const QMUUID& id);
    // Removes every stored message and queues mailChanged with none.
    void clearAll();
    // The mailbox as lists carry it: the summaries of as many of the newest
    // messages as the catcher keeps (a folder that holds more, filled from
    // outside, still fits one frame).
    std::vector<QMMailMessage> mailbox() const;

    // The events queued and not taken yet, in the order of their changes.
    std::vector<QMEvent> takeEvents();

    // Removals one mailReceived tells at most: their ids then take no more
    // than a list of the mailbox would (and fit the room a frame keeps for
    // what comes with a message); more are told by the mailbox itself.
    static constexpr std::size_t removalsAtMost = 500;

private:
    void queue(QMEvent event);
    // The mailbox for a mailChanged, which tells every removal so far: the
    // folder pruned to the cap first, so that the list is the folder's
    // (under changing_).
    std::vector<QMMailMessage> changedMailbox();

    QMMailStore store_;
    // Held while a change is made and its event queued.
    std::mutex changing_;
    std::mutex queueMutex_;
    std::vector<QMEvent> events_;
    // The ids prunes removed that no event has told of yet (under changing_).
    std::vector<QMUUID> untoldRemovals_;
};
