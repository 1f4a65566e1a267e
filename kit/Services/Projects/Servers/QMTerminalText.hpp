#pragma once

#include <string>
#include <string_view>

namespace qm {

// Removes terminal escape sequences (colours, cursor movement) from program
// output before it is matched or parsed. ESC "[" starts a control sequence
// that runs up to and including its final character ("@" to "~"); a sequence
// cut off by the end of the text is dropped to the end. An ESC followed by
// anything else is dropped alone.
std::string stripANSI(std::string_view text);

}  // namespace qm
