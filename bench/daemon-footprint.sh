#!/usr/bin/env bash
# Idle footprint of the daemon.
#
# Target: quillmered idle with its DNS responder, proxy, HTTPS listener and 10
# registered projects (one with an HTTPS .test name, no server running) holds at
# most 7 MB resident, the figure of a minimal dnsmasq + nginx setup.
#
# Run: make bench, or bash bench/daemon-footprint.sh (after make build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
bench_setup daemon-footprint "$daemon_bin" "$standin_swift"
daemon_start

first=""
for i in $(seq 1 10); do
  id=$(daemon_call add "$(daemon_project "app$i")")
  first=${first:-$id}
done
daemon_call domain "$first" app1.test true
sleep 2  # idle

kib=$(bench_rss_kib "$daemon_pid")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$daemon_pid/status")
private=$(awk '/^Private_(Clean|Dirty):/ { kib += $2 } END { print kib }' "/proc/$daemon_pid/smaps_rollup")
echo "quillmered idle, 10 projects, DNS + proxy + HTTPS: ${kib} KiB resident (${private} KiB of it private to the process), ${threads} threads (target: at most 7168 KiB resident)"
echo "largest mappings (KiB resident):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Rss:/ { rss[name == "" ? "[anonymous]" : name] += $2 }
     END { for (n in rss) printf "%8d  %s\n", rss[n], n }' "/proc/$daemon_pid/smaps" | sort -rn | head -6
daemon_call shutdown
