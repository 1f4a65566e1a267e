/*
 * Keeps a status label in step with the mail view model: five change signals lead to refresh,
 * which reads the current values and has line() turn them into text.
 */
#include "Views/Mail/QMMailCountLabel.hpp"

#include "ViewModels/Mail/QMMailViewModel.hpp"

QMMailCountLabel::QMMailCountLabel(QMMailViewModel* mail, QWidget* parent) : QLabel(parent), mail_(mail) {
    setObjectName(QStringLiteral("mailCount"));
    for (auto signal : {&QMMailViewModel::messagesChanged, &QMMailViewModel::unreadIDsChanged,
                        &QMMailViewModel::isRunningChanged, &QMMailViewModel::isRunningKnownChanged,
                        &QMMailViewModel::boundPortChanged})
        connect(mail, signal, this, &QMMailCountLabel::refresh);
    refresh();
}

// Depends on its arguments alone. For example, 3 messages with 1 unread and a catcher running on
// port 2525 give “Mail: 3 messages, 1 unread — catching on port 2525”.
QString QMMailCountLabel::line(std::size_t messages, std::size_t unread, std::optional<bool> running, std::int64_t port) {
    QString text = messages == 1 ? QStringLiteral("Mail: 1 message") : QStringLiteral("Mail: %1 messages").arg(messages);
    if (unread > 0) text += QStringLiteral(", %1 unread").arg(unread);
    // Nothing is said of the catcher before its state is known.
    if (running) text += *running ? QStringLiteral(" \u2014 catching on port %1").arg(port) : QStringLiteral(" \u2014 catcher off");
    return text;
}

void QMMailCountLabel::refresh() {
    // mail_ is a QPointer and turns null when the view model is deleted; the label then keeps its
    // last text.
    if (!mail_) return;
    const auto running = mail_->isRunningKnown() ? std::optional<bool>(mail_->isRunning()) : std::nullopt;
    setText(line(mail_->messages().size(), mail_->unreadIDs().size(), running, mail_->boundPort()));
}
