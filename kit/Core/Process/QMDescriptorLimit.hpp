#pragma once

// How many descriptors the process may hold open, and how many of them a
// listener that takes connections from others may use.
//
// The common default soft limit is 1,024 while the hard limit is far higher:
// a daemon raises its soft limit to the hard one at start. A connection cap is
// then kept below what the process can hold, with room left for everything
// else the process opens (its own socket's clients, project servers' pipes,
// engines, files), so that strangers holding connections never leave the
// owner unable to reach it.

#include <cstddef>

namespace qm::descriptors {

// The soft limit on open descriptors (RLIMIT_NOFILE); a large number when
// there is none.
std::size_t softLimit();

// Raises the soft limit to the hard one and answers the soft limit in force
// afterwards (unchanged when it cannot be raised).
std::size_t raiseSoftLimitToHard();

// Descriptors kept free for everything but the capped connections, under a
// soft limit of `limit`: a quarter of it, at least 256.
std::size_t reserveFor(std::size_t limit);

// The most connections a listener may hold when each takes `perConnection`
// descriptors under a soft limit of `limit`: what is left after the reserve,
// at most `wanted` and at least 16.
std::size_t connectionCap(std::size_t limit, std::size_t perConnection, std::size_t wanted);

}  // namespace qm::descriptors
