/*
 * Assigns four callbacks that tie the mail model, the notifier and the application state together
 * without keeping any of them alive. Captures and removals run from the model to the notifier;
 * clicks run back from the notifier to the model. The callbacks test their guarded pointers at the
 * moment they run, so the three objects may be destroyed in any order.
 */
#include "ViewModels/Mail/QMMailWiring.hpp"

#include "Services/Notifications/QMMailNotifier.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"

#include <QPointer>

void QMMailWiring::connect(QMMailViewModel& mail, QMMailNotifier& notifier, QMAppViewModel& appVM,
                           std::function<void(const QUrl&)> openURL) {
    QPointer<QMMailNotifier> weakNotifier(&notifier);
    QPointer<QMMailViewModel> weakMail(&mail);
    QPointer<QMAppViewModel> weakState(&appVM);
    mail.onCapture = [weakNotifier](const QMMailMessage& message) {
        if (weakNotifier) weakNotifier->caught(message);
    };
    mail.onRemoval = [weakNotifier](const std::set<QMUUID>& remaining) {
        if (weakNotifier) weakNotifier->inboxChanged(remaining);
    };
    // The sidebar moves to the mail page before the message is revealed, and the main window is
    // asked for last.
    notifier.openMessage = [weakMail, weakState](const QMUUID& id) {
        if (weakState) weakState->setSelectedSidebarItems({QMSidebarSelection::mail()});
        if (weakMail) weakMail->reveal(id);
        QMAppNotificationCenter::shared().post(QString::fromUtf8(QMAppNotificationCenter::openMainWindow));
    };
    notifier.openLink = [weakMail, openURL = std::move(openURL)](const QMUUID& id, const std::string& link) {
        if (weakMail) weakMail->markRead(id);
        if (openURL) openURL(QUrl(QString::fromStdString(link)));
    };
}
