#pragma once

// The application's view of the mail catcher: the inbox of caught messages,
// the mailbox's selection and search, which messages are still unread, and
// whether the catcher runs and on which port.
//
// Two ways to reach the catcher, decided afresh by every operation:
//
// - with a backend set (`daemon()`): the owner of the services runs the
//   catcher (the daemon, or the kit's service in this process); the inbox and
//   the catcher's state come from the replies to listMail and status, then
//   from the owner's mail events; deletions, clearing and settings changes are
//   sent as commands;
// - without one: the model runs its own catcher (on 127.0.0.1) over its own
//   mail folder and stores every message it catches.
//
// The inbox holds message summaries (no raw source, bodies or attachment
// bytes), so that 500 large messages never sit in memory at once; `message()`
// fetches one message whole. The model composes no text of its own: the only
// text it holds is a start failure's description. Lives on the GUI thread.

#include "Core/Async.hpp"
#include "Core/QMPreferenceStore.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMMailMessage.hpp"
#include "Protocol/QMMailStatus.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Backend/QMAppBackend.hpp"
#include "Services/Mail/QMMailStore.hpp"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMAppViewModel;
class QMSMTPServer;

class QMMailViewModel : public QObject {
    Q_OBJECT

public:
    static constexpr const char* enabledKey = "qm.mailEnabled";
    static constexpr const char* portKey = "qm.mailSMTPPort";
    static constexpr std::uint16_t defaultPort = 1025;
    // Messages the inbox keeps after a capture.
    static constexpr std::size_t messageCap = QMMailStore::messageCap;

    // `kitExecutor` runs the own catcher and the mail folder's reads.
    QMMailViewModel(QMMailStore store, qm::Executor kitExecutor, QObject* parent = nullptr);
    // Stops the own catcher.
    ~QMMailViewModel() override;

    // ---- Observed state
    const std::vector<QMMailMessage>& messages() const { return messages_; }
    const std::optional<QMUUID>& selectedMessageID() const { return selectedMessageID_; }
    void setSelectedMessageID(std::optional<QMUUID> id);
    const std::string& searchText() const { return searchText_; }
    // Clears the selection when the filtered inbox no longer lists it.
    void setSearchText(std::string text);
    const std::set<QMUUID>& unreadIDs() const { return unreadIDs_; }
    bool isRunning() const { return isRunning_; }
    // Whether `isRunning` tells what is so: false until the catcher's state was
    // first heard (from its owner or the own catcher's start).
    bool isRunningKnown() const { return isRunningKnown_; }
    std::int64_t boundPort() const { return boundPort_; }
    // The port the catcher was last asked for; none before a start, and from
    // owners that don't say. `boundPort` differs from it when it was taken.
    std::optional<std::int64_t> requestedPort() const { return requestedPort_; }
    const std::optional<std::string>& startError() const { return startError_; }
    const std::shared_ptr<QMAppBackend>& daemon() const { return daemon_; }
    void setDaemon(std::shared_ptr<QMAppBackend> backend);

    // ---- Derived
    // The listed message with the selected id; none when nothing is selected
    // or it is not listed.
    std::optional<QMMailMessage> selectedMessage() const;
    // The inbox, or with a search the messages whose subject, sender or
    // recipients (as shown) contain the text, ignoring case.
    std::vector<QMMailMessage> filteredMessages() const;

    // Called once for each newly caught message that enters the inbox (the
    // message as caught, bodies included where the owner sent them).
    std::function<void(const QMMailMessage&)> onCapture;
    // Called with the ids still in the inbox whenever messages left it.
    std::function<void(const std::set<QMUUID>&)> onRemoval;

    // ---- Operations (never throw)
    // With a backend: adopt its inbox and the catcher's state. Without: load
    // the mail folder, start the own catcher and take in what it catches.
    qm::async<void> start();
    // Stops taking in mail and stops the own catcher.
    qm::async<void> stop();
    // The mail settings changed (already stored by the settings page).
    qm::async<void> applyMailSettings(bool enabled, std::int64_t port);
    // The owner's mail events: a caught message with the ids the owner's
    // cap removed meanwhile (dropped here whether or not the message was
    // listed already), the whole inbox, the catcher's state.
    void applyDaemonCapture(QMMailMessage message, const std::vector<QMUUID>& removed = {});
    void applyDaemonInbox(std::vector<QMMailMessage> list);
    void applyDaemonMailStatus(const QMMailStatus& status);
    // The backend is gone: the inbox stays, the catcher reads as stopped.
    void daemonDidDisconnect();
    // Shows one message (from a notification): the search is emptied, the
    // message selected and marked read.
    void reveal(const QMUUID& id);
    void markRead(const QMUUID& id);
    void deleteMessage(const QMMailMessage& message);
    void clearAll();
    // One message whole (its bodies, headers, attachments and raw source); none
    // when the owner no longer has it.
    qm::async<std::optional<QMMailMessage>> message(QMUUID id);

    // Follows the application state: its mail events come here, and its
    // startMailModel and mailModelDidDisconnect hooks start the model with
    // each new owner of the services and let go of it. Observers (no owner)
    // start nothing.
    void attach(QMAppViewModel& appVM);

    // The port asked for by the stored setting: a decimal integer with an
    // optional sign (or a stored whole number), clamped to 0...65535;
    // `fallback` when absent, empty or not a number.
    static std::uint16_t requestedPort(const std::optional<QMPreferenceStore::Value>& setting,
                                       std::uint16_t fallback = defaultPort);
    static std::uint16_t clampedPort(std::int64_t port);

    // The own catcher (for tests and the quit path).
    const std::shared_ptr<QMSMTPServer>& server() const { return server_; }
    const QMMailStore& store() const { return store_; }

Q_SIGNALS:
    void messagesChanged();
    void selectedMessageIDChanged();
    void searchTextChanged();
    void unreadIDsChanged();
    void isRunningChanged();
    void isRunningKnownChanged();
    void boundPortChanged();
    void requestedPortChanged();
    void startErrorChanged();
    void daemonChanged();

private:
    // Replaces the inbox in one assignment; tells onRemoval when messages left.
    void setMessages(std::vector<QMMailMessage> list);
    void setUnreadIDs(std::set<QMUUID> ids);
    void setIsRunning(bool value);
    void setBoundPort(std::int64_t value);
    void setRequestedPort(std::optional<std::int64_t> value);
    void setStartError(std::optional<std::string> value);
    void pruneSelectionToFilter();
    qm::async<void> adoptDaemonInbox(std::shared_ptr<QMAppBackend> backend);
    qm::async<void> startOwnCatcher(std::uint16_t port);
    void consume();
    void cancelConsume();
    // A message the own catcher caught, and the ids its store's prune removed.
    void ingest(QMMailMessage message, const std::vector<QMUUID>& pruned);
    // A new message enters the inbox: listed first as a summary, unread, the
    // inbox trimmed to the cap, then announced.
    void admit(const QMMailMessage& message, const std::set<QMUUID>& pruned);
    // Drops the listed messages of the ids (their unread marks and selection
    // with them); true when one was listed. Tells no one.
    bool dropListed(const std::set<QMUUID>& ids, const std::optional<QMUUID>& keep = std::nullopt);
    void sendInBackground(QMDaemonCommand command);

    std::vector<QMMailMessage> messages_;
    std::optional<QMUUID> selectedMessageID_;
    std::string searchText_;
    std::set<QMUUID> unreadIDs_;
    bool isRunning_ = false;
    bool isRunningKnown_ = false;
    // The owner followed now has told the catcher's state itself.
    bool ownStatusRead_ = false;
    // Catcher status events heard from the daemon so far.
    std::uint64_t mailStatusEvents_ = 0;
    std::int64_t boundPort_ = defaultPort;
    std::optional<std::int64_t> requestedPort_;
    std::optional<std::string> startError_;
    std::shared_ptr<QMAppBackend> daemon_;

    QMMailStore store_;
    qm::Executor kit_;
    std::shared_ptr<QMSMTPServer> server_;
    QMTask consumeTask_;
    std::shared_ptr<std::atomic<bool>> consumeCancelled_;
    std::vector<QMTask> commandTasks_;
    QPointer<QMAppViewModel> attached_;
};
