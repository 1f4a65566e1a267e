#!/usr/bin/env bash
# Memory of the share tunnel client under a flood of large replies to a relay
# that reads nothing and a flood of large request bodies, and what it gives back
# once the share stops (build/bench/qm-tunnel-memory; see its source for how).
#
# Target: each flood grows the process by at most 300 MB; after the share stops
# its resident size is back within 32 MB of where it was before the floods.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/bench/qm-tunnel-memory
