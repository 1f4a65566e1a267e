#pragma once

#include <string>

namespace qm::http {
// The short lower-case phrase of an HTTP status ("not found", "conflict",
// "internal server error"); for a status without a phrase of its own, the
// phrase of its class ("client error", "server error", ...).
std::string localizedStatusText(int status);
}  // namespace qm::http
