/*
 * Saves each caught message through a callback given to the server; a save that throws makes the
 * callback log the error and answer false.
 */
#include "Services/Mail/QMMailCatch.hpp"

namespace qm::mail {

void keepCaughtMail(QMSMTPServer& server, QMMailStore store, std::function<void(std::string_view)> log) {
    auto keeper = [store = std::move(store), log = std::move(log)](const QMMailMessage& message) {
        try {
            store.save(message);
            return true;
        } catch (const std::exception& error) {
            // The log may be an empty function, and calling that would throw out of the keeper.
            if (log) log(std::string("caught mail couldn't be saved and was refused for now \u2014 ") + error.what());
            return false;
        }
    };
    server.setKeeper(std::move(keeper), false);
}

}  // namespace qm::mail
