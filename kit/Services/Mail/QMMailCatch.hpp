#pragma once

// What an owner that keeps caught mail does with each message of its catcher:
// the message is saved in the store before its sender hears "250" (one that
// cannot be saved is refused for now); once it is read from the catcher's
// stream, QMMailAnnouncer prunes the folder to the store's cap and announces it.

#include "Services/Mail/QMMailStore.hpp"
#include "Services/Mail/QMSMTPServer.hpp"

#include <functional>
#include <string_view>

namespace qm::mail {

// Has `server` save each caught message in `store` before its sender is
// answered; a message that cannot be saved is logged and refused. The store
// needs only the raw text, id and time, so the parse is left to the reader.
void keepCaughtMail(QMSMTPServer& server, QMMailStore store, std::function<void(std::string_view)> log);

}  // namespace qm::mail
