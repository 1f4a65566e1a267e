#include "Views/Mail/QMMailCountLabel.hpp"

#include "ViewModels/Mail/QMMailViewModel.hpp"

QMMailCountLabel::QMMailCountLabel(QMMailViewModel* mail, QWidget* parent) : QLabel(parent), mail_(mail) {
    setObjectName(QStringLiteral("mailCount"));
    for (auto signal : {&QMMailViewModel::messagesChanged, &QMMailViewModel::unreadIDsChanged,
                        &QMMailViewModel::isRunningChanged, &QMMailViewModel::boundPortChanged})
        connect(mail, signal, this, &QMMailCountLabel::refresh);
    refresh();
}

QString QMMailCountLabel::line(std::size_t messages, std::size_t unread, bool running, std::int64_t port) {
    QString text = messages == 1 ? QStringLiteral("Mail: 1 message") : QStringLiteral("Mail: %1 messages").arg(messages);
    if (unread > 0) text += QStringLiteral(", %1 unread").arg(unread);
    text += running ? QStringLiteral(" \u2014 catching on port %1").arg(port) : QStringLiteral(" \u2014 catcher off");
    return text;
}

void QMMailCountLabel::refresh() {
    if (!mail_) return;
    setText(line(mail_->messages().size(), mail_->unreadIDs().size(), mail_->isRunning(), mail_->boundPort()));
}
