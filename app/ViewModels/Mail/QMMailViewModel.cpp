/*
 * Keeps the inbox, its unread marks, the selection and the catcher's status for the views, fed
 * either by a mail server run here or by a backend in daemon_. start() chooses between them: it
 * adopts the backend's inbox and status, or loads the mail folder, starts the server and reads its
 * stream. New messages from both sources meet in admit(), which updates list, marks and selection
 * together. Storage and server work is awaited on kit_, while the observed state changes on the
 * GUI thread, so each coroutine checks after a wait that the model still exists.
 */
#include "ViewModels/Mail/QMMailViewModel.hpp"

#include "Daemon/Service/QMDaemonService.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "Services/Network/QMLoopbackListener.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/QMProperty.hpp"

#include <boost/asio/post.hpp>

#include <QString>

#include <algorithm>


namespace {

std::set<QMUUID> idsOf(const std::vector<QMMailMessage>& list) {
    std::set<QMUUID> ids;
    for (const auto& message : list) ids.insert(message.id);
    return ids;
}

bool contains(const std::string& haystack, const QString& needle) {
    return QString::fromStdString(haystack).contains(needle, Qt::CaseInsensitive);
}

// Ends the awaiting task when it was cancelled; else swallows the failure.
void rethrowCancellation() {
    // Call this only from inside a catch block: both the current exception and the bare throw need
    // one being handled, and a bare throw without one ends the program.
    if (qm::gui::isCancellation(std::current_exception())) throw;
}

}  // namespace

QMMailViewModel::QMMailViewModel(QMMailStore store, qm::Executor kitExecutor, QObject* parent)
    : QObject(parent), store_(std::move(store)), kit_(std::move(kitExecutor)) {
    server_ = QMSMTPServer::create(kit_, defaultPort);
    // Each message is in the mail folder before its sender hears "250"; one
    // that cannot be stored is refused, so the sender tries again.
    server_->setKeeper([store = store_](const QMMailMessage& message) {
        // The keeper holds its own copy of the store and not the model. An exception from saving
        // becomes false here instead of escaping into the server.
        try {
            store.save(message);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
}

QMMailViewModel::~QMMailViewModel() {
    // The reading loop is told to end first. It is not waited for: it holds the model through a
    // QPointer and the stream through a shared pointer, so it can finish after the model is gone.
    cancelConsume();
    server_->setKeeper({});
    server_->stop();
}

// ---------------------------------------------------------------------------
// Observed state

void QMMailViewModel::setMessages(std::vector<QMMailMessage> list) {
    qm::assertGuiThread();
    // The old ids are taken before the list is replaced. Going from [a, b] to [b, c] loses a, so
    // onRemoval gets {b, c}, the ids that remain; going from [a] to [a, b] loses nothing and does
    // not call it.
    const auto previous = idsOf(messages_);
    const bool changed = !(messages_ == list);
    messages_ = std::move(list);
    if (changed) Q_EMIT messagesChanged();
    const auto remaining = idsOf(messages_);
    const bool removed = std::any_of(previous.begin(), previous.end(), [&](const QMUUID& id) { return !remaining.contains(id); });
    if (removed && onRemoval) onRemoval(remaining);
}

void QMMailViewModel::setSelectedMessageID(std::optional<QMUUID> id) {
    qm::assignProperty(this, selectedMessageID_, std::move(id), &QMMailViewModel::selectedMessageIDChanged);
}

void QMMailViewModel::setSearchText(std::string text) {
    qm::assignProperty(this, searchText_, std::move(text), &QMMailViewModel::searchTextChanged);
    // A narrower search can hide the selected message, which would leave a selection with no row.
    pruneSelectionToFilter();
}

void QMMailViewModel::setUnreadIDs(std::set<QMUUID> ids) {
    qm::assignProperty(this, unreadIDs_, std::move(ids), &QMMailViewModel::unreadIDsChanged);
}
void QMMailViewModel::setIsRunning(bool value) {
    qm::assignProperty(this, isRunning_, value, &QMMailViewModel::isRunningChanged);
    // Any call settles that the state is known, even one that passes false while isRunning_ is
    // already false.
    qm::assignProperty(this, isRunningKnown_, true, &QMMailViewModel::isRunningKnownChanged);
}
void QMMailViewModel::setBoundPort(std::int64_t value) {
    qm::assignProperty(this, boundPort_, value, &QMMailViewModel::boundPortChanged);
}
void QMMailViewModel::setRequestedPort(std::optional<std::int64_t> value) {
    qm::assignProperty(this, requestedPort_, value, &QMMailViewModel::requestedPortChanged);
}
void QMMailViewModel::setStartError(std::optional<std::string> value) {
    qm::assignProperty(this, startError_, std::move(value), &QMMailViewModel::startErrorChanged);
}
void QMMailViewModel::setDaemon(std::shared_ptr<QMAppBackend> backend) {
    // A new owner's catcher is told by its own status or event; until then the
    // state's statuses tell it.
    if (backend != daemon_) ownStatusRead_ = false;
    qm::assignProperty(this, daemon_, std::move(backend), &QMMailViewModel::daemonChanged);
}

std::optional<QMMailMessage> QMMailViewModel::selectedMessage() const {
    if (!selectedMessageID_) return std::nullopt;
    for (const auto& message : messages_)
        if (message.id == *selectedMessageID_) return message;
    return std::nullopt;
}

std::vector<QMMailMessage> QMMailViewModel::filteredMessages() const {
    // No search means the whole inbox, in its own order. Otherwise a match in the subject, the
    // sender or the recipient is enough; the body is not searched.
    if (searchText_.empty()) return messages_;
    const auto needle = QString::fromStdString(searchText_);
    std::vector<QMMailMessage> found;
    for (const auto& message : messages_)
        if (contains(message.subject, needle) || contains(message.displayFrom(), needle) ||
            contains(message.displayTo(), needle))
            found.push_back(message);
    return found;
}

void QMMailViewModel::pruneSelectionToFilter() {
    if (!selectedMessageID_) return;
    for (const auto& message : filteredMessages())
        if (message.id == *selectedMessageID_) return;
    setSelectedMessageID(std::nullopt);
}

// ---------------------------------------------------------------------------
// Settings

std::uint16_t QMMailViewModel::requestedPort(const std::optional<QMPreferenceStore::Value>& setting,
                                             std::uint16_t fallback) {
    return QMDaemonService::mailPortFromSetting(setting, fallback);
}

std::uint16_t QMMailViewModel::clampedPort(std::int64_t port) {
    // Clamped before the narrowing cast, which would otherwise wrap: 70000 becomes 65535 here, not
    // 4464, and -5 becomes 0.
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(port, 0, 65535));
}

// ---------------------------------------------------------------------------
// Start and stop

qm::async<void> QMMailViewModel::start() {
    // The model can be destroyed while a wait is under way; after each one, self is checked before
    // a member is touched.
    QPointer<QMMailViewModel> self(this);
    if (auto backend = daemon_) {
        co_await adoptDaemonInbox(std::move(backend));
        co_return;
    }
    // The store is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
    // while captures die with the lambda object.
    auto load = [](QMMailStore store) -> qm::async<std::vector<QMMailMessage>> {
        co_return store.loadAll(qm::mail::summary);
    };
    auto loading = load(store_);
    auto list = co_await qm::gui::awaitOn(kit_, std::move(loading));
    if (!self) co_return;
    setMessages(std::move(list));
    // setMessages() reports only when a listed id vanished, which a first load into an empty inbox
    // never does. This call hands over the ids in the folder in that case too.
    if (onRemoval) onRemoval(idsOf(messages_));

    const auto enabled = QMDefaults::store().object(enabledKey);
    // Only a stored boolean false keeps the catcher off; a missing setting or one of another type
    // counts as on.
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) {
        setIsRunning(false);
        co_return;
    }
    // The rule of every owner of the catcher: the setting when the user set
    // one, else QM_MAIL_PORT, else 1025.
    co_await startOwnCatcher(
        requestedPort(QMDefaults::store().storedObject(portKey), QMInProcessBackend::mailPortFromEnvironment()));
}

qm::async<void> QMMailViewModel::adoptDaemonInbox(std::shared_ptr<QMAppBackend> backend) {
    QPointer<QMMailViewModel> self(this);
    // The inbox and the status are asked for in separate try blocks, so a failed list request
    // still lets the status be read.
    try {
        auto command = QMDaemonCommand::listMail();
        auto result = co_await backend->send(std::move(command));
        if (!self) co_return;
        if (auto* mail = std::get_if<QMDaemonResult::Mail>(&result.value)) {
            setMessages(std::move(mail->_0));
            if (onRemoval) onRemoval(idsOf(messages_));
        }
    } catch (const std::exception&) {
        rethrowCancellation();
    }
    if (!self) co_return;
    try {
        // The catcher can start (and say so in an event) while the status is
        // on its way; the event, being newer, then wins over the reply.
        const auto eventsBefore = mailStatusEvents_;
        auto command = QMDaemonCommand::status();
        auto result = co_await backend->send(std::move(command));
        if (!self) co_return;
        // If the counter was 4 before the request and an event made it 5, the reply is dropped. A
        // reply without a mail status leaves ownStatusRead_ as it was, so the application's
        // statuses can go on filling in.
        if (auto* status = std::get_if<QMDaemonResult::Status>(&result.value);
            status && status->_0.mail && mailStatusEvents_ == eventsBefore) {
            applyDaemonMailStatus(*status->_0.mail);
            ownStatusRead_ = true;
        }
    } catch (const std::exception&) {
        rethrowCancellation();
    }
}

qm::async<void> QMMailViewModel::startOwnCatcher(std::uint16_t port) {
    QPointer<QMMailViewModel> self(this);
    // A shared pointer of its own keeps the server alive through the wait, even if the model is
    // destroyed meanwhile.
    auto server = server_;
    auto starting = [](std::shared_ptr<QMSMTPServer> server, std::uint16_t port) -> qm::async<void> {
        co_await server->start(port);
    };
    // Set before the attempt, so that the port asked for is known even when the start fails.
    setRequestedPort(port);
    std::optional<std::string> failure;
    try {
        auto operation = starting(server, port);
        co_await qm::gui::awaitOn(kit_, std::move(operation));
    } catch (const std::exception& error) {
        rethrowCancellation();
        // Only the text leaves the handler; the members are set further down, once self has been
        // checked.
        failure = qm::listener::errorText(error);
    }
    if (!self) co_return;
    if (failure) {
        setIsRunning(false);
        setStartError(std::move(failure));
        co_return;
    }
    setIsRunning(server->isRunning());
    // The port is read back from the server, not assumed to be the one requested.
    setBoundPort(server->boundPort());
    setStartError(std::nullopt);
    // Reading begins only after a successful start; consume() does nothing if a loop is already
    // running.
    consume();
}

void QMMailViewModel::consume() {
    // One reader at a time: two loops would share out the stream's messages between them.
    if (consumeTask_.isValid() && !consumeTask_.isFinished()) return;
    // Each loop gets a flag of its own. A loop that was let go keeps seeing its flag as true, even
    // after a new loop has started with a fresh one.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    consumeCancelled_ = cancelled;
    auto loop = [](QPointer<QMMailViewModel> model, std::shared_ptr<QMMailMessageStream> stream,
                   std::shared_ptr<std::atomic<bool>> cancelled, qm::Executor kit) -> qm::async<void> {
        // A message taken after the reader was let go goes back to the stream
        // for the next reader.
        using Caught = std::pair<std::optional<QMMailMessage>, std::vector<QMUUID>>;
        auto next = [](std::shared_ptr<QMMailMessageStream> stream, std::shared_ptr<std::atomic<bool>> cancelled,
                       QMMailStore store) -> qm::async<Caught> {
            auto message = co_await stream->next();
            // This runs on the kit executor, so the flag can have been set while the read was
            // waiting. The empty result sends the outer loop back to its condition, where it ends.
            if (message && cancelled->load()) {
                stream->push(std::move(*message));
                co_return Caught{};
            }
            // The catcher's keeper stored it before the sender was answered;
            // the folder keeps the newest arrivals, and the list loses what
            // the folder lost.
            std::vector<QMUUID> pruned;
            // Pruning touches the mail folder, so it is done here and not after the return to the
            // GUI thread; the ids removed travel with the message.
            if (message) pruned = store.prune(static_cast<int>(messageCap));
            co_return Caught{std::move(message), std::move(pruned)};
        };
        while (!cancelled->load()) {
            if (!model) co_return;
            auto reading = next(stream, cancelled, model->store_);
            auto [message, pruned] = co_await qm::gui::awaitOn(kit, std::move(reading));
            // A read without a message, such as an interrupted one, is not the end by itself: the
            // loop condition decides whether to read again.
            if (!message) continue;
            // Checked a second time because the reader can be let go, or the model destroyed,
            // between the end of the read and the resumption here.
            if (!model || cancelled->load()) {
                stream->push(std::move(*message));
                co_return;
            }
            model->ingest(std::move(*message), pruned);
        }
    };
    consumeTask_ = QMTask::spawn(loop(QPointer<QMMailViewModel>(this), server_->messages(), cancelled, kit_));
}

void QMMailViewModel::cancelConsume() {
    if (!consumeCancelled_) return;
    // The flag must be set before the interrupt. A reader woken first could find it still false
    // and settle down to wait again.
    consumeCancelled_->store(true);
    consumeCancelled_.reset();
    server_->messages()->interrupt();
    // The loop ends by itself once its read returns.
    consumeTask_.detach();
    // With an empty task in its place, consume() can start a new loop at once, while the old one
    // is still winding down.
    consumeTask_ = QMTask();
}

qm::async<void> QMMailViewModel::stop() {
    cancelConsume();
    server_->stop();
    setIsRunning(false);
    co_return;
}

qm::async<void> QMMailViewModel::applyMailSettings(bool enabled, std::int64_t port) {
    QPointer<QMMailViewModel> self(this);
    // With a backend, the settings go to it and its reply carries the resulting status; the server
    // owned here is left alone.
    if (auto backend = daemon_) {
        try {
            auto command = QMDaemonCommand::configureMail(enabled, port);
            auto result = co_await backend->send(std::move(command));
            if (!self) co_return;
            if (auto* status = std::get_if<QMDaemonResult::MailStatus>(&result.value)) applyDaemonMailStatus(status->_0);
        } catch (const std::exception&) {
            rethrowCancellation();
        }
        co_return;
    }
    // The own catcher is stopped completely before it starts again, even when only the port
    // differs. The old start error is cleared too, so switching the catcher off does not leave it
    // on show.
    cancelConsume();
    server_->stop();
    setIsRunning(false);
    setStartError(std::nullopt);
    if (!enabled) co_return;
    co_await startOwnCatcher(clampedPort(port));
}

// ---------------------------------------------------------------------------
// Caught mail

void QMMailViewModel::ingest(QMMailMessage message, const std::vector<QMUUID>& pruned) {
    admit(message, std::set<QMUUID>(pruned.begin(), pruned.end()));
}

void QMMailViewModel::applyDaemonCapture(QMMailMessage message, const std::vector<QMUUID>& removed) {
    // A message may already be listed, so its id is looked for before it is admitted; this keeps
    // an id from appearing twice.
    const std::set<QMUUID> gone(removed.begin(), removed.end());
    for (const auto& listed : messages_)
        if (listed.id == message.id) {
            // Listed by an inbox sent after it was stored: what the cap
            // removed since still goes.
            if (dropListed(gone, message.id)) {
                qm::notifyProperty(this, &QMMailViewModel::unreadIDsChanged);
                qm::notifyProperty(this, &QMMailViewModel::messagesChanged);
                if (onRemoval) onRemoval(idsOf(messages_));
            }
            // A message already listed gets no new unread mark and no onCapture call. Returning at
            // once is also needed because dropListed() may have erased from the vector this loop
            // walks.
            return;
        }
    // The owner stored it already.
    admit(message, gone);
}

void QMMailViewModel::admit(const QMMailMessage& message, const std::set<QMUUID>& pruned) {
    qm::assertGuiThread();
    // The new message first, those the folder's prune removed and the oldest
    // beyond the cap gone, in one change of the inbox, made in place: a burst
    // of mail costs little per message (no copy of the inbox, its ids or its
    // unread marks). What the folder prunes is its oldest arrivals, the end of
    // the list; the list is read whole only for one found elsewhere.
    messages_.insert(messages_.begin(), qm::mail::summary(message));
    unreadIDs_.insert(message.id);
    bool removed = false;
    std::size_t prunedFound = 0;
    // With [d, c, b, a] and {a, b} pruned, a and b are popped from the end and the loop stops at
    // two. With only {b} pruned, a at the end stops it at once, and the scan below finds b.
    while (!messages_.empty() && prunedFound < pruned.size() && pruned.contains(messages_.back().id)) {
        if (selectedMessageID_ == messages_.back().id) setSelectedMessageID(std::nullopt);
        // The mark is erased before the pop, since the id is read from the element about to go.
        unreadIDs_.erase(messages_.back().id);
        messages_.pop_back();
        ++prunedFound;
        removed = true;
    }
    // dropListed() stands first in the expression: with removed in front, the short circuit would
    // skip the scan once something had been popped.
    if (prunedFound < pruned.size()) removed = dropListed(pruned, message.id) || removed;
    // Holds the list to the cap even when the prune named fewer messages than it has to lose.
    while (messages_.size() > messageCap) {
        if (selectedMessageID_ == messages_.back().id) setSelectedMessageID(std::nullopt);
        unreadIDs_.erase(messages_.back().id);
        messages_.pop_back();
        removed = true;
    }
    // The members were edited in place, so the change is announced by hand, and only when marks
    // and list agree again. The list model can then handle it as one row in at the top and the
    // oldest out.
    qm::notifyProperty(this, &QMMailViewModel::unreadIDsChanged);
    qm::notifyProperty(this, &QMMailViewModel::messagesChanged);
    if (removed && onRemoval) onRemoval(idsOf(messages_));
    // The callback gets the message as it was passed in, while the list keeps only its summary.
    if (onCapture) onCapture(message);
}

bool QMMailViewModel::dropListed(const std::set<QMUUID>& ids, const std::optional<QMUUID>& keep) {
    // Sends no signal for the list or the marks: callers do that once, after all their changes.
    // The result tells them whether any listed message went.
    if (ids.empty()) return false;
    const auto before = messages_.size();
    std::erase_if(messages_, [&](const QMMailMessage& listed) {
        // An empty keep equals no id, so nothing is spared then.
        if (!ids.contains(listed.id) || listed.id == keep) return false;
        unreadIDs_.erase(listed.id);
        return true;
    });
    if (selectedMessageID_ && ids.contains(*selectedMessageID_) && selectedMessageID_ != keep)
        setSelectedMessageID(std::nullopt);
    return messages_.size() != before;
}

void QMMailViewModel::applyDaemonInbox(std::vector<QMMailMessage> list) {
    // Taken before the list is moved away, for use on the marks and the selection below.
    const auto ids = idsOf(list);
    setMessages(std::move(list));
    // Marks survive only for messages still listed, and newly listed ones get none: unread {a, b}
    // with an inbox of [b, c] leaves {b}.
    std::set<QMUUID> unread;
    for (const auto& id : unreadIDs_)
        if (ids.contains(id)) unread.insert(id);
    setUnreadIDs(std::move(unread));
    if (selectedMessageID_ && !ids.contains(*selectedMessageID_)) setSelectedMessageID(std::nullopt);
}

void QMMailViewModel::applyDaemonMailStatus(const QMMailStatus& status) {
    setIsRunning(status.isRunning);
    setBoundPort(status.port);
    setRequestedPort(status.requestedPort);
    setStartError(status.startError);
}

void QMMailViewModel::daemonDidDisconnect() {
    // Letting go of the backend sends later operations to the local store. The messages already
    // listed stay.
    setDaemon(nullptr);
    setIsRunning(false);
}

// ---------------------------------------------------------------------------
// Reading and removing

void QMMailViewModel::reveal(const QMUUID& id) {
    // The search goes first because it could hide the message, and because changing it may clear
    // the selection; the selection therefore has to be set afterwards.
    if (!searchText_.empty()) setSearchText({});
    setSelectedMessageID(id);
    markRead(id);
}

void QMMailViewModel::markRead(const QMUUID& id) {
    if (!unreadIDs_.contains(id)) return;
    // Works on a copy, so that the setter can compare the old and new sets and notify.
    auto unread = unreadIDs_;
    unread.erase(id);
    setUnreadIDs(std::move(unread));
}

void QMMailViewModel::deleteMessage(const QMMailMessage& message) {
    // Copied because the argument may refer to an element of messages_, which setMessages()
    // replaces before the id is last used.
    const QMUUID id = message.id;
    std::vector<QMMailMessage> kept;
    kept.reserve(messages_.size());
    for (const auto& listed : messages_)
        if (listed.id != id) kept.push_back(listed);
    setMessages(std::move(kept));
    markRead(id);
    if (selectedMessageID_ == id) setSelectedMessageID(std::nullopt);
    // The view has already changed by now. A backend deletes from its own storage; otherwise the
    // folder is changed on the kit executor through a copy of the store, which does not need the
    // model to live on.
    if (daemon_)
        sendInBackground(QMDaemonCommand::deleteMail(id));
    else
        boost::asio::post(kit_, [store = store_, id] { store.deleteMessage(id); });
}

void QMMailViewModel::clearAll() {
    setMessages({});
    setUnreadIDs({});
    setSelectedMessageID(std::nullopt);
    if (daemon_)
        sendInBackground(QMDaemonCommand::clearMail());
    else
        boost::asio::post(kit_, [store = store_] { store.clearAll(); });
}

void QMMailViewModel::sendInBackground(QMDaemonCommand command) {
    // Finished sends are cleared at each new one, so the vector holds little more than the
    // commands under way.
    std::erase_if(commandTasks_, [](const QMTask& task) { return task.isFinished(); });
    // The backend is passed in by value, so a send under way keeps it alive even if daemon_ is
    // reset.
    auto send = [](std::shared_ptr<QMAppBackend> backend, QMDaemonCommand command) -> qm::async<void> {
        try {
            co_await backend->send(std::move(command));
        } catch (const std::exception&) {
            rethrowCancellation();
        }
    };
    commandTasks_.push_back(QMTask::spawn(send(daemon_, std::move(command))));
}

qm::async<std::optional<QMMailMessage>> QMMailViewModel::message(QMUUID id) {
    if (auto backend = daemon_) {
        try {
            auto command = QMDaemonCommand::getMail(id);
            auto result = co_await backend->send(std::move(command));
            // The reply is a list, of which the first message is taken. An empty list, another
            // kind of reply or a failed request gives no message; a cancellation is passed on.
            if (auto* mail = std::get_if<QMDaemonResult::Mail>(&result.value); mail && !mail->_0.empty())
                co_return std::move(mail->_0.front());
        } catch (const std::exception&) {
            rethrowCancellation();
        }
        co_return std::nullopt;
    }
    auto load = [](QMMailStore store, QMUUID id) -> qm::async<std::optional<QMMailMessage>> { co_return store.load(id); };
    auto loading = load(store_, id);
    co_return co_await qm::gui::awaitOn(kit_, std::move(loading));
}

// ---------------------------------------------------------------------------
// Following the application state

void QMMailViewModel::attach(QMAppViewModel& appVM) {
    attached_ = &appVM;
    // The application model stores these handlers and may call them after this model is gone, so
    // they hold a guarded pointer instead of this.
    QPointer<QMMailViewModel> self(this);
    appVM.onMailEvent = [self](const QMEvent& event) {
        if (!self) return;
        if (auto* e = std::get_if<QMEvent::MailReceived>(&event.value))
            self->applyDaemonCapture(e->_0, e->removed.value_or(std::vector<QMUUID>{}));
        else if (auto* e = std::get_if<QMEvent::MailChanged>(&event.value))
            self->applyDaemonInbox(e->_0);
        else if (auto* e = std::get_if<QMEvent::MailStatusChanged>(&event.value)) {
            // Counted so that adoptDaemonInbox(), if it is waiting for a status reply, can tell
            // that newer news has arrived.
            ++self->mailStatusEvents_;
            self->applyDaemonMailStatus(e->_0);
            self->ownStatusRead_ = true;
        }
    };
    // The shell starts the model once the owner of the services is adopted
    // or taken over (and subscribed to), never as an observer.
    appVM.startMailModel = [self]() -> qm::async<void> {
        if (!self || !self->attached_) co_return;
        // Must come before start(), which chooses between the backend and the own catcher by
        // daemon_.
        self->setDaemon(self->attached_->daemon());
        co_await self->start();
    };
    // The owner's full status carries the catcher's state: until the model
    // follows an owner of its own (or while that owner has not told it yet),
    // the state's statuses (the first is the one the window's first paint
    // waits for) tell it.
    appVM.onOwnerMailStatus = [self](const QMMailStatus& status) {
        // Once the followed backend has told its own mail status, these broader ones are ignored,
        // so they cannot overwrite it.
        if (self && (!self->daemon_ || !self->ownStatusRead_)) self->applyDaemonMailStatus(status);
    };
    appVM.mailModelDidDisconnect = [self] {
        if (self) self->daemonDidDisconnect();
    };
    // A lost owner lets go of the model too.
    auto follow = [this] {
        // Acts only if the model was following a backend; otherwise a catcher run here would be
        // marked as stopped.
        if (attached_ && !attached_->daemon() && daemon_) daemonDidDisconnect();
    };
    connect(&appVM, &QMAppViewModel::daemonChanged, this, follow);
}
