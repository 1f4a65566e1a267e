/*
 * Puts the mail, notice and server notifiers on one shared notification gate and passes server
 * failures and recoveries to the last. Construction only connects the parts; activate switches
 * them on.
 */
#include "ViewModels/Shell/QMSystemNotifications.hpp"

#include "Services/Notifications/QMNotifierSetting.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QPointer>

// Each notifier is handed notifications_, so that member has to stay declared before them. The
// notice notifier gets no licence condition.
QMSystemNotifications::QMSystemNotifications(std::shared_ptr<QMNotificationServer> server, QMPreferenceStore& store,
                                             std::function<bool()> licenceAccepted,
                                             std::shared_ptr<QMNotifierClock> clock)
    : store_(store),
      notifications_(std::move(server)),
      mail_(notifications_, clock, qm::notifications::enabledWhen(store, QMMailNotifier::settingKey, licenceAccepted)),
      notices_(notifications_, clock, qm::notifications::enabledWhen(store, QMNoticeNotifier::settingKey)),
      servers_(notifications_, clock,
               qm::notifications::enabledWhen(store, QMServerNotifier::settingKey, licenceAccepted)) {}

void QMSystemNotifications::activate(QMAppViewModel& appVM) {
    // Defaults come first, so a setting never stored reads as on once the notifiers are active.
    store_.registerDefaults({{QMMailNotifier::settingKey, true},
                             {QMNoticeNotifier::settingKey, true},
                             {QMServerNotifier::settingKey, true}});
    notifications_.activate();
    mail_.activate();
    notices_.activate();
    servers_.activate();
    // Both callbacks capture this object, so it must outlive their use.
    appVM.onServerFailure = [this](const QMProject& project, const QMServerFailure& failure) {
        servers_.failed(project, failure);
    };
    appVM.onServerRunning = [this](const QMUUID& id) { servers_.recovered(id); };
}
