#pragma once

// Where an actor's connections run. An actor's handlers must never run at the same
// time; a strand makes sure of that on any context. A context made for one thread
// (an io_context with concurrency hint 1, which the code that makes it runs on
// exactly one thread, as the daemon's main loop does) never runs two handlers at
// once anyway, so there its own executor is used, without the strand's queue and
// hand-over on every completion. Any other executor (a context that several threads
// may run, a thread pool, a strand) gets a strand of its own.

#include "Core/Async.hpp"

namespace qm {

// True when `executor` belongs to an io_context made for one thread.
bool runsOnOneThread(const Executor& executor);

// `executor` itself when it runs on one thread, else `strand` (a strand of it).
Executor actorExecutor(const Executor& executor, const Strand& strand);

}  // namespace qm
