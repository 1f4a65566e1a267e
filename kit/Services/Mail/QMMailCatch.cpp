#include "Services/Mail/QMMailCatch.hpp"

#include "Protocol/QMMailTransfer.hpp"

namespace qm::mail {

void keepCaughtMail(QMSMTPServer& server, QMMailStore store, std::function<void(std::string_view)> log) {
    auto keeper = [store = std::move(store), log = std::move(log)](const QMMailMessage& message) {
        try {
            store.save(message);
            return true;
        } catch (const std::exception& error) {
            if (log) log(std::string("caught mail couldn't be saved and was refused for now \u2014 ") + error.what());
            return false;
        }
    };
    server.setKeeper(std::move(keeper), false);
}

QMEvent caughtMailEvent(const QMMailStore& store, const QMMailMessage& message) {
    // The store's folder index makes this a look at the oldest entries, not a
    // read of the whole folder.
    store.prune(QMMailStore::messageCap);
    // Whole when one frame carries it; a large one goes lighter, never dropped.
    return QMEvent::mailReceived(qm::mail::fitted(message));
}

}  // namespace qm::mail
