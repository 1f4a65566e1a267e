#pragma once

// Whether a host name denotes this machine: the loopback names and addresses,
// and the local development domains (.localhost and .test).

#include <string_view>

struct QMLocalHost {
    // True for "localhost", "127.0.0.1", "::1" and "test", and for names that
    // end in ".localhost" or ".test" (any case). Nothing else counts: not
    // another loopback address, not a trailing dot, not a bracketed address.
    static bool isThisMachine(std::string_view host);
};
