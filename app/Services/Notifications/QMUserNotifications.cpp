/*
 * Queues posts and withdrawals, feeds them to the notification server and keeps track of what is
 * on screen. enqueue() appends and starts runNext() when no answer is awaited; runNext() handles
 * withdrawals on the spot, but stops after a notify and continues from its answer. shown_ and
 * shownOrder_ hold the same server ids and change together, the second keeping age order. User
 * actions travel back by server id to the stored info, whose kind selects the handler. There are
 * no locks, so everything relies on the GUI thread.
 */
#include "Services/Notifications/QMUserNotifications.hpp"

#include "Core/QMSupportDirectory.hpp"

#include <QCoreApplication>
#include <QFileInfo>

#include <unistd.h>

QMUserNotifications::QMUserNotifications(std::shared_ptr<QMNotificationServer> server, QObject* parent)
    : QObject(parent), server_(std::move(server)) {}

// The server is shared and may outlive this object, while its callbacks hold a bare this; they are
// cleared here, and the flag stops answers still on their way.
QMUserNotifications::~QMUserNotifications() {
    *alive_ = false;
    if (server_) {
        server_->onActionInvoked = nullptr;
        server_->onClosed = nullptr;
    }
}

std::optional<std::string> QMUserNotifications::instanceLabel() {
    if (!QMSupportDirectory::isScratch()) return std::nullopt;
    // Where this copy runs from: the name of its program's folder.
    std::string where = QFileInfo(QCoreApplication::applicationDirPath()).fileName().toStdString();
    if (where.empty()) where = "Local";
    // A folder "demo" and process 4242 give "demo · 4242".
    return where + " \u00b7 " + std::to_string(::getpid());
}

void QMUserNotifications::activate() {
    if (!server_) return;
    server_->onActionInvoked = [this](std::uint32_t id, const QString& key) { actionInvoked(id, key); };
    server_->onClosed = [this](std::uint32_t id) { closed(id); };
}

void QMUserNotifications::handle(const std::string& kind, Handler handler) { handlers_[kind] = std::move(handler); }

void QMUserNotifications::registerCategory(const std::string& category, const std::string& action,
                                           const std::string& title) {
    categories_.try_emplace(category, action, title);
}

QString QMUserNotifications::plainText(const std::string& text) {
    QString in = QString::fromStdString(text);
    QString out;
    out.reserve(in.size());
    // Each tab or line break becomes its own space, so a CR LF pair yields two; the other control
    // characters, DEL and U+0080 to U+009F included, vanish.
    for (QChar c : in) {
        ushort u = c.unicode();
        if (u == '\t' || u == '\n' || u == '\r') {
            out += QLatin1Char(' ');
        } else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f)) {
            continue;
        } else {
            out += c;
        }
    }
    return out;
}

void QMUserNotifications::post(const std::string& kind, const std::string& identifier,
                               const QMNotificationContent& content, QMNotificationInfo info,
                               std::function<void()> posted) {
    info["qm.kind"] = kind;
    Operation op;
    op.kind = Operation::Kind::post;
    op.identifier = identifier;
    op.notificationKind = kind;
    op.content = content;
    op.info = std::move(info);
    op.posted = std::move(posted);
    enqueue(std::move(op));
}

void QMUserNotifications::withdraw(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
        Operation op;
        op.kind = Operation::Kind::withdraw;
        op.identifier = identifier;
        enqueue(std::move(op));
    }
}

QMUserNotifications::Delivered QMUserNotifications::delivered(const std::string& kind) const {
    Delivered out;
    // at() throws on a missing id, so the two containers must stay in step.
    for (auto id : shownOrder_) {
        const auto& shown = shown_.at(id);
        if (auto it = shown.info.find("qm.kind"); it != shown.info.end() && it->second == kind)
            out.emplace_back(shown.identifier, shown.info);
    }
    return out;
}

std::optional<std::uint32_t> QMUserNotifications::serverID(const std::string& identifier) const {
    for (const auto& [id, shown] : shown_)
        if (shown.identifier == identifier) return id;
    return std::nullopt;
}

// Operations run one at a time, so that a post learns the server's id of the
// notification it replaces before the next operation looks for it.
void QMUserNotifications::enqueue(Operation operation) {
    queue_.push_back(std::move(operation));
    if (!busy_) runNext();
}

void QMUserNotifications::runNext() {
    while (!queue_.empty()) {
        auto op = std::move(queue_.front());
        queue_.pop_front();
        // Looked up when the operation runs, not when it is queued: a withdraw queued behind its
        // own post finds the id that post obtained.
        auto existing = serverID(op.identifier);
        if (op.kind == Operation::Kind::withdraw) {
            if (existing) {
                // Forgotten before close(), so a closed report arriving from within that call
                // finds nothing to do.
                shown_.erase(*existing);
                std::erase(shownOrder_, *existing);
                if (server_) server_->close(*existing);
            }
            continue;
        }
        if (!server_) {
            if (op.posted) op.posted();
            continue;
        }
        QMNotificationServer::Request request;
        request.replacesID = existing.value_or(0);
        request.summary = plainText(op.content.title);
        // The line break is added after plainText(), which would turn it into a space.
        auto body = op.content.subtitle.empty() ? plainText(op.content.body)
                    : op.content.body.empty()   ? plainText(op.content.subtitle)
                                                : plainText(op.content.subtitle) + "\n" + plainText(op.content.body);
        request.body = body;
        // The unlabelled default action is what lets a click on the notification itself come back
        // as an action.
        request.actions << QString(defaultActionIdentifier) << QString();
        if (!op.content.categoryIdentifier.empty())
            if (auto it = categories_.find(op.content.categoryIdentifier); it != categories_.end())
                request.actions << QString::fromStdString(it->second.first) << plainText(it->second.second);
        // The thread identifier has no counterpart on this server; the
        // notifications of one thread share their request identifiers' prefix.
        if (op.content.sound)
            request.hints["sound-name"] = QString(soundName);
        else
            request.hints["suppress-sound"] = true;

        // Set before notify(), which may answer at once; set afterwards, it would stay true and
        // hold the queue.
        busy_ = true;
        std::weak_ptr<bool> alive = alive_;
        server_->notify(request, [this, alive, op = std::move(op), existing](std::optional<std::uint32_t> id) mutable {
            if (alive.expired() || !*alive.lock()) return;
            busy_ = false;
            if (id) {
                // The answer to a replacement may carry a new id: 7 replaced by 9 drops 7 and puts
                // 9 last, while an unchanged 7 keeps its place. Without an id the old entry stays.
                if (existing && *existing != *id) {
                    shown_.erase(*existing);
                    std::erase(shownOrder_, *existing);
                }
                if (!shown_.contains(*id)) shownOrder_.push_back(*id);
                shown_[*id] = Shown{op.notificationKind, op.identifier, op.info};
            }
            if (op.posted) op.posted();
            runNext();
        });
        return;
    }
}

void QMUserNotifications::actionInvoked(std::uint32_t id, const QString& actionKey) {
    auto it = shown_.find(id);
    if (it == shown_.end()) return;
    // Info and handler are copied because the callback may post, withdraw or register, changing
    // the maps they came from.
    auto info = it->second.info;
    auto kind = info.find("qm.kind");
    if (kind == info.end()) return;
    auto handler = handlers_.find(kind->second);
    if (handler == handlers_.end() || !handler->second) return;
    auto callback = handler->second;
    callback(actionKey.toStdString(), info);
}

void QMUserNotifications::closed(std::uint32_t id) {
    if (shown_.erase(id)) std::erase(shownOrder_, id);
}
