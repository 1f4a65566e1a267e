#pragma once

// What a failed libcurl transfer means, in this program's words: the end of a
// sentence about the peer ("it couldn't be connected to."), for the caller to
// put after its own beginning ("Couldn't reach Nimbrost: "). curl's own text
// names addresses, ports and system calls the user did not ask about; it goes
// to standard error, where the journal keeps it.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace qm::transfer {

// `transfer` is the failed transfer's handle, `curlText` its error buffer (empty or unset: curl's
// description of the code is logged instead); `logAs` begins the log line
// ("network request"). With `log` false nothing is logged (where anyone may
// cause failures at will, as the visitors of a share).
std::string failureInWords(CURL* transfer, CURLcode code, const char* curlText, std::string_view logAs,
                           bool log = true);

}  // namespace qm::transfer
