#!/usr/bin/env bash
# Adding a project as projects accumulate.
#
# Target: adding a project (addProject over the daemon's socket, to its answer)
# when 300 are already registered takes at most 1.5x what it takes when 10 are:
# what an add costs does not grow with the projects already there, but for the
# atomic rewrite of the registry file. Beside it, the peer: that rewrite alone,
# the daemon's config.json as it stands at each size copied to a new file,
# flushed and renamed over the old one (python, pinned to the daemon's cores).
#
# The real quillmered on a scratch QM_STATE_DIR; each project a copy of the
# fixture project with a .swift-version. Figures are medians (and ranges) of 10
# adds around each size; every add is checked (its answer names the project, and
# the registry holds them all at the end). Each size also shows the daemon's
# processor time per add (the 10 adds' user + system time over 10), steadier
# than wall time on a busy machine.
#
# Run: make bench, or bash bench/daemon-add-project.sh (after make build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
bench_setup daemon-add-project "$daemon_bin" "$standin_swift"
daemon_start
bench_say_cores "an atomic rewrite of config.json (python, one process)"

folders=()
for i in $(seq 1 310); do folders+=("$(daemon_project "app$i")"); done

# Adds the folders, printing each add's ms; after each size the peer's rewrite
# of config.json as it stands, ms.
rewrite_ms() {
  "${on_servers[@]}" python3 - "$QM_STATE_DIR/config.json" <<'PY'
import os, sys, time
source = sys.argv[1]
with open(source, "rb") as f:
    text = f.read()
times = []
for _ in range(10):
    began = time.perf_counter()
    temp = source + ".bench-tmp"
    with open(temp, "wb") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temp, source + ".bench-copy")
    times.append((time.perf_counter() - began) * 1000)
os.remove(source + ".bench-copy")
times.sort()
print(f"{times[len(times) // 2]:.2f}")
PY
}
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f %.2f %.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'; }

# Adds 1-10 (0 to 10 registered), 11-95 untimed, 96-105 (around 100), 106-295,
# 296-305 (around 300).
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$daemon_pid/stat"; }
timed_adds() {  # folders... -> "median low high cpu-ms-per-add"
  local before after
  before=$(cpu_ms)
  read -r median low high <<<"$(daemon_call add-ms "$@" | stats)"
  after=$(cpu_ms)
  echo "$median $low $high $(awk -v a="$after" -v b="$before" -v n="$#" 'BEGIN { printf "%.1f", (a - b) / n }')"
}
at10=$(timed_adds "${folders[@]:0:10}")
peer10=$(rewrite_ms)
daemon_call add-ms "${folders[@]:10:85}" >/dev/null
at100=$(timed_adds "${folders[@]:95:10}")
peer100=$(rewrite_ms)
daemon_call add-ms "${folders[@]:105:190}" >/dev/null
at300=$(timed_adds "${folders[@]:295:10}")
peer300=$(rewrite_ms)
registered=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["projects"]))' "$QM_STATE_DIR/config.json")

line() {  # size ours-stats peer-ms
  read -r median low high cpu <<<"$2"
  printf 'add a project at %3d projects: %6.2f ms (%.2f-%.2f), daemon processor time %5.1f ms per add | rewrite of config.json alone %6.2f ms\n' \
    "$1" "$median" "$low" "$high" "$cpu" "$3"
}
echo "daemon-add-project: addProject over the socket, medians of 10 adds around each size"
line 10 "$at10" "$peer10"
line 100 "$at100" "$peer100"
line 300 "$at300" "$peer300"
verdict=met
ratio=$(bench_ratio "${at300%% *}" "${at10%% *}")
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }' || verdict="NOT met"
if [ "$registered" != 305 ]; then verdict="NOT met: the registry holds $registered of 305 projects"; fi
echo "add at 300 projects / add at 10: ${ratio}x (target <= 1.50): $verdict"
daemon_call shutdown
