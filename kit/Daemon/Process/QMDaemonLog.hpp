#pragma once

#include <string_view>

namespace qm {

// Writes "quillmered: " + message + line feed to standard error in one write.
// A line that cannot be written is lost; it never stops the daemon.
void daemonLog(std::string_view message);

}  // namespace qm
