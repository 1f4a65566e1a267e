/*
 * Gathers caught mail into bursts, posts one notification for each burst and acts on the clicks.
 * caught() fills pending_ and starts a timer for the first message; flush() takes the burst, has
 * make() word it and posts it. The info() map travels with the notification and is the only link
 * back to the mail: respond() reads it on a click, and staleIdentifiers() reads it when the inbox
 * changes. Both sides must agree on its keys.
 */
#include "Services/Notifications/QMMailNotifier.hpp"

#include "Models/Text/QMOutsideText.hpp"
#include "Protocol/QMMailTransfer.hpp"

#include "Services/Mail/QMLocalHost.hpp"
#include "Services/Mail/QMMailActionLink.hpp"
#include "Services/Mail/QMMailLink.hpp"

#include <QPointer>
#include <QString>
#include <QTextBoundaryFinder>

#include <boost/url/parse.hpp>

#include <algorithm>

namespace {
// Covers Unicode spaces beyond ASCII too, so a no-break space (0xa0) collapses like a plain one.
bool isSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// A header shown in a notification: no more of it than a notification shows.
constexpr qsizetype kHeaderCharacters = 250;
// The snippet is made from this much of the body at most.
constexpr qsizetype kSnippetSource = 16 * 1024;

// Falls back to the envelope's sender when the message has no From; with neither the result is
// empty.
std::string sender(const QMMailMessage& m) {
    return qm::outside::cut(m.from.empty() ? m.envelopeFrom : m.from, kHeaderCharacters).toStdString();
}

// What a burst's notification reads of a message: its sender and subject.
QMMailMessage headersOnly(const QMMailMessage& message) {
    // make() still needs the id, sender and subject of each message in a burst; recipients and
    // attachments are dropped to keep the pending list small.
    auto kept = qm::mail::summary(message);
    kept.subject = qm::outside::cut(message.subject, kHeaderCharacters).toStdString();
    kept.to.clear();
    kept.cc.clear();
    kept.attachments.clear();
    return kept;
}
}  // namespace

std::string QMMailNotificationContent::subject(const QMMailMessage& message) {
    // Trimming comes after the cut, so a subject of nothing but white space counts as missing.
    auto text = qm::outside::cut(message.subject, kHeaderCharacters).trimmed();
    return text.isEmpty() ? std::string("(No subject)") : text.toStdString();
}

std::string QMMailNotificationContent::snippet(const QMMailMessage& message, int limit) {
    if (!message.textBody) return {};
    QString collapsed;
    bool pendingSpace = false;
    // Walks whole code points, so a surrogate pair is not split. A space is written only when
    // another character follows it, which drops white space at both ends: "  a \n b " gives "a b".
    for (char32_t c : qm::outside::cut(*message.textBody, kSnippetSource).toUcs4()) {
        if (isSpace(c)) {
            pendingSpace = !collapsed.isEmpty();
            continue;
        }
        if (pendingSpace) collapsed += QLatin1Char(' ');
        pendingSpace = false;
        collapsed += QString::fromUcs4(&c, 1);
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, collapsed);
    int count = 0;
    qsizetype cut = -1;
    while (finder.toNextBoundary() != -1) {
        // The cut is noted at `limit` but used only once one more character turns up, so text of
        // exactly `limit` characters stays whole. With a limit of 3, "abc" is unchanged, "abcd"
        // gives "abc…" and "ab cd" gives "ab…".
        if (++count == limit) cut = finder.position();
        if (count > limit) {
            auto kept = collapsed.left(cut);
            while (kept.endsWith(QLatin1Char(' '))) kept.chop(1);
            return kept.toStdString() + "\u2026";
        }
    }
    return collapsed.toStdString();
}

std::string QMMailNotificationContent::senders(const std::vector<QMMailMessage>& batch) {
    std::vector<std::string> distinct;
    // Newest first, each sender once: a batch from a, b, c, a (oldest first) yields a, c, b and
    // reads "From a and 2 others".
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        auto s = sender(*it);
        if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
    }
    if (distinct.empty()) return {};
    if (distinct.size() == 1) return "From " + distinct[0];
    if (distinct.size() == 2) return "From " + distinct[0] + " and " + distinct[1];
    return "From " + distinct[0] + " and " + std::to_string(distinct.size() - 1) + " others";
}

bool QMMailNotificationContent::isLocalWebLink(const std::string& link) {
    // Needs a full URI with a scheme; a relative or malformed link is refused here.
    auto parsed = boost::urls::parse_absolute_uri(link);
    if (!parsed) return false;
    auto scheme = qm::maillink::lowercasedScheme(*parsed);
    if (scheme != "http" && scheme != "https") return false;
    auto host = qm::maillink::encodedHost(*parsed);
    return host && QMLocalHost::isThisMachine(*host);
}

// `messages` must not be empty, since the burst form reads its last element.
QMMailNotificationContent QMMailNotificationContent::make(const std::vector<QMMailMessage>& messages,
                                                          bool soundAllowed,
                                                          const std::optional<std::string>& instanceLabel,
                                                          std::size_t arrived) {
    QMMailNotificationContent c;
    std::string prefix = instanceLabel ? "[" + *instanceLabel + "] " : std::string();
    c.playsSound = soundAllowed;
    arrived = std::max(arrived, messages.size());
    // Both counts must be 1: if three arrived and the inbox kept one, the text still says "3
    // messages caught".
    if (arrived == 1 && messages.size() == 1) {
        const auto& m = messages.front();
        c.identifier = "qm.mail." + m.id.uuidString();
        c.title = prefix + subject(m);
        c.subtitle = sender(m);
        if (!m.to.empty()) {
            std::string to;
            // Stops joining at 1000 bytes. UTF-8 takes at most 4 bytes a character, so that holds
            // at least the 250 characters the cut below may keep, however long the recipient list
            // is.
            for (std::size_t i = 0; i < m.to.size() && to.size() < static_cast<std::size_t>(4 * kHeaderCharacters); ++i) {
                if (i) to += ", ";
                to += m.to[i];
            }
            c.subtitle += " \u2192 " + qm::outside::cut(to, kHeaderCharacters).toStdString();
        }
        c.body = snippet(m, 160);
        c.messageID = m.id;
        c.messageIDs = {m.id};
        if (auto link = QMMailActionLink::url(m)) c.actionLink = std::string(link->buffer());
        return c;
    }
    c.identifier = "qm.mail.burst";
    c.title = prefix + std::to_string(arrived) + " messages caught";
    c.subtitle = "Latest: " + subject(messages.back());
    c.body = senders(messages);
    // A click on a burst opens its newest message; the full id list serves to withdraw the
    // notification later.
    c.messageID = messages.back().id;
    for (const auto& m : messages) c.messageIDs.push_back(m.id);
    return c;
}

QMNotificationInfo QMMailNotificationContent::info() const {
    QMNotificationInfo out;
    out["messageID"] = messageID.uuidString();
    std::string ids;
    for (std::size_t i = 0; i < messageIDs.size(); ++i) {
        if (i) ids += ',';
        ids += messageIDs[i].uuidString();
    }
    out["messageIDs"] = ids;
    if (actionLink) out["link"] = *actionLink;
    return out;
}

std::vector<std::string> QMMailNotificationContent::staleIdentifiers(const QMUserNotifications::Delivered& delivered,
                                                                     const std::set<QMUUID>& remaining) {
    std::vector<std::string> stale;
    for (const auto& [identifier, info] : delivered) {
        std::string text;
        if (auto it = info.find("messageIDs"); it != info.end())
            text = it->second;
        else if (auto one = info.find("messageID"); one != info.end())
            text = one->second;
        std::vector<QMUUID> ids;
        std::size_t start = 0;
        // Splits at commas: for "a,b" the pieces start at 0 and 2, and start = 4 ends the loop.
        // Pieces that are not ids are skipped.
        while (start <= text.size()) {
            auto end = text.find(',', start);
            if (end == std::string::npos) end = text.size();
            if (auto id = QMUUID::parse(text.substr(start, end - start))) ids.push_back(*id);
            start = end + 1;
        }
        // Without a readable id there is nothing to judge by, so the notification stays; any_of on
        // an empty list is false and would mark it stale.
        if (ids.empty()) continue;
        if (std::any_of(ids.begin(), ids.end(), [&](const QMUUID& id) { return remaining.contains(id); })) continue;
        stale.push_back(identifier);
    }
    return stale;
}

// `notifications` is kept by reference and must outlive this object.
QMMailNotifier::QMMailNotifier(QMUserNotifications& notifications, std::shared_ptr<QMNotifierClock> clock,
                               std::function<bool()> isEnabled, QObject* parent)
    : QObject(parent), notifications_(notifications), clock_(std::move(clock)), isEnabled_(std::move(isEnabled)) {}

void QMMailNotifier::activate() {
    // The category and action names must match those flush() and respond() use, and "mail" the
    // kind flush() posts under.
    notifications_.registerCategory("qm.mail.withLink", "qm.mail.openLink", "Open Link");
    QPointer<QMMailNotifier> weak(this);
    notifications_.handle("mail", [weak](const std::string& action, const QMNotificationInfo& info) {
        if (weak) weak->respond(action, info);
    });
}

void QMMailNotifier::caught(const QMMailMessage& message) {
    if (!isEnabled_() || isInboxVisible()) return;
    ++arrived_;
    // A burst of one shows its message's text and link; the others only
    // their headers, and only the newest are kept.
    pending_.push_back(pending_.empty() ? message : headersOnly(message));
    // Drops the second entry, the oldest after the first, so the first message keeps its text.
    // arrived_ still counts the dropped one.
    if (pending_.size() > maxPending) pending_.erase(pending_.begin() + 1);
    // A running window is not extended: a steady stream of mail is still shown once per window.
    if (flushTask_.isValid()) return;
    QPointer<QMMailNotifier> weak(this);
    flushTask_ = clock_->after(burstWindow, [weak] {
        if (weak) weak->flush();
    });
}

void QMMailNotifier::flush() {
    flushTask_ = QMNotifierClock::Timer();
    // The burst is taken before the checks below, so one that is not shown does not leak into the
    // next.
    auto batch = std::move(pending_);
    pending_.clear();
    const auto arrived = std::exchange(arrived_, 0);
    // Checked again because the setting, the inbox's visibility and the pending list can all
    // change during the window.
    if (batch.empty() || !isEnabled_() || isInboxVisible()) return;
    auto now = clock_->now();
    // With the last sound at 10.0, a flush at 14.9 is silent and one at 15.0 sounds. Silent
    // notifications do not restart the cooldown.
    bool soundAllowed = !lastSoundAt_ || now - *lastSoundAt_ >= soundCooldown;
    auto content = QMMailNotificationContent::make(batch, soundAllowed, QMUserNotifications::instanceLabel(), arrived);
    if (content.playsSound) lastSoundAt_ = now;
    QMNotificationContent platform;
    platform.title = content.title;
    platform.subtitle = content.subtitle;
    platform.body = content.body;
    platform.threadIdentifier = "qm.mail";
    platform.sound = content.playsSound;
    if (content.actionLink) platform.categoryIdentifier = "qm.mail.withLink";
    notifications_.post("mail", content.identifier, platform, content.info());
}

void QMMailNotifier::inboxChanged(const std::set<QMUUID>& remaining) {
    // arrived_ is left alone, so the burst still reports every arrival; if nothing is left
    // pending, flush() posts nothing.
    std::erase_if(pending_, [&](const QMMailMessage& m) { return !remaining.contains(m.id); });
    auto stale = QMMailNotificationContent::staleIdentifiers(notifications_.delivered("mail"), remaining);
    if (!stale.empty()) notifications_.withdraw(stale);
}

void QMMailNotifier::respond(const std::string& actionIdentifier, const QMNotificationInfo& info) {
    auto idText = info.find("messageID");
    if (idText == info.end()) return;
    auto id = QMUUID::parse(idText->second);
    if (!id) return;
    if (actionIdentifier == "qm.mail.openLink") {
        auto link = info.find("link");
        // The link comes back from the notification, so it is tested again before use. A refused
        // link ends here and does not open the message instead.
        if (link != info.end() && QMMailNotificationContent::isLocalWebLink(link->second)) openLink(*id, link->second);
        return;
    }
    if (actionIdentifier == QMUserNotifications::defaultActionIdentifier) openMessage(*id);
}
