#include "Views/Mail/QMMailCountLabel.hpp"

#include "ViewModels/QMMailViewModel.hpp"

QMMailCountLabel::QMMailCountLabel(QMMailViewModel* mail, QWidget* parent) : QLabel(parent), mail_(mail) {
    setObjectName(QStringLiteral("mailCount"));
    for (auto signal : {&QMMailViewModel::messagesChanged, &QMMailViewModel::unreadIDsChanged,
                        &QMMailViewModel::isRunningChanged, &QMMailViewModel::boundPortChanged})
        connect(mail, signal, this, &QMMailCountLabel::refresh);
    refresh();
}

QString QMMailCountLabel::text(std::size_t messages, std::size_t unread, bool running, std::int64_t port) {
    QString line = messages == 1 ? QStringLiteral("Mail: 1 message") : QStringLiteral("Mail: %1 messages").arg(messages);
    if (unread > 0) line += QStringLiteral(", %1 unread").arg(unread);
    line += running ? QStringLiteral(" \u2014 catching on port %1").arg(port) : QStringLiteral(" \u2014 catcher off");
    return line;
}

void QMMailCountLabel::refresh() {
    if (!mail_) return;
    setText(text(mail_->messages().size(), mail_->unreadIDs().size(), mail_->isRunning(), mail_->boundPort()));
}
