#pragma once

// The toolchain discovery runs every toolchain's `swift --version`, a program
// as large as the window itself. While the window's start holds this gate
// (until its first paint has been flushed), a discovery made for a state with
// projects to show waits for the release on the kit thread, and so runs beside
// the shown window instead of delaying its first paint. A discovery without
// projects never waits: the window shows once start-up settles, which waits
// for that discovery. One gate for the process: only the application's start
// holds it.

#include "Core/Async.hpp"

#include <memory>

namespace qm::toolchains {

// Holds the gate on the kit thread's `executor` (nothing when held already).
void holdDiscovery(const qm::Executor& executor);
// Releases it: waiting discoveries go on, and later ones do not wait.
void releaseDiscovery();
// Waits, on the kit thread, while the gate is held; at once otherwise.
qm::async<void> discoveryReleased();

}  // namespace qm::toolchains
