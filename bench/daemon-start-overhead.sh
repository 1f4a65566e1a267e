#!/usr/bin/env bash
# What the daemon adds to starting a project's server.
#
# Target: startServer through the daemon until the server is reported running
# takes at most 50 ms more than running the same `swift run App serve …` directly
# until its ready line (stand-in toolchain, package already built; medians).
#
# Run: make bench, or bash bench/daemon-start-overhead.sh (after make build).
# BENCH_RUNS sets the number of starts of each kind (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
runs="${BENCH_RUNS:-20}"
bench_setup daemon-start-overhead "$daemon_bin" "$standin_swift"
daemon_start

folder=$(daemon_project app)
id=$(daemon_call add "$folder")
daemon_call start-ms "$id" 1 >/dev/null  # builds the package once

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
through=$(daemon_call start-ms "$id" "$runs" | median)
direct=$(daemon_call direct-ms "$toolchain/usr/bin/swift" "$folder" "$(bench_free_port)" "$runs" | median)
overhead=$(awk -v a="$through" -v b="$direct" 'BEGIN { printf "%.1f", a - b }')
echo "start to running: through the daemon ${through} ms, directly ${direct} ms (median of $runs): +${overhead} ms (target: at most +50 ms)"
daemon_call shutdown
