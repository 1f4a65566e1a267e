#pragma once

// Caught mail on the desktop: the mail model's new messages go to the mail
// notifier, and its removals withdraw the notifications whose messages are all
// gone. A click on a notification shows the message in the mailbox; "Open
// Link" marks the message read and opens the link (the notifier passes only
// web links to this machine).

#include <QUrl>

#include <functional>

class QMAppViewModel;
class QMMailNotifier;
class QMMailViewModel;

namespace QMMailWiring {

void connect(QMMailViewModel& mail, QMMailNotifier& notifier, QMAppViewModel& appVM,
             std::function<void(const QUrl&)> openURL);

}  // namespace QMMailWiring
