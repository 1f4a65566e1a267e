#!/usr/bin/env bash
# The application's start, footprint and event handling, each against a peer
# run side by side on the same machine.
#
# Targets:
# - start of Quillmere with 50 projects, each a real Vapor project folder after
#   a debug build (manifest, resolved packages, sources, .env, .build), from
#   the program's exec to the end of the first flush after which its sidebar
#   holds the 50 projects and every visible row is on screen with its text
#   (the licence accepted, as on every day but the first): at most
#   2.0x a bare QMainWindow program built with the same flags to its first
#   paint (medians), and Quillmere's first paint at most 1.5x; also shown: how
#   many projects it showed at its first paint. The bare program is an
#   executable of its own linked with Qt Widgets alone (build/bench/qm-bare-window),
#   so that it loads only the libraries such a program loads, and its window
#   has the size of Quillmere's at its first start;
# - the same start against the bare program showing 50 rows of text in a list
#   at the window's size (the like-for-like peer, which loads a font engine too),
#   to the end of the first flush that shows its rows: at most 1.6x; also shown:
#   the CPU each process had used by then. Every row counted as shown was
#   checked in the image the flush left (the platform's copy of the window);
# - resident memory, idle, with 50 projects: at most 30 MB above the bare program;
# - the real window, with the selected project's console open, while the
#   project's server (run by a real daemon) prints 10,000 and then 50,000 lines
#   a second: the GUI thread's event-loop delay at most 16 ms at the 99th
#   percentile (also shown: the same delay before the server starts), and the
#   program's resident memory at most 100 MB above its size before the flood.
#   Each figure is printed only once the lines were seen to arrive and the
#   console to show the newest of them.
#
# Run: make bench, or bash bench/app-window.sh (after make build). BENCH_RUNS
# sets the number of rounds of starts (default 30). Offscreen unless
# QT_QPA_PLATFORM says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
runs="${BENCH_RUNS:-30}"
# BENCH_PREVIOUS_APP_BENCH: the qm-app-bench of another build, whose starts
# take their turn beside the others (the previous build, side by side).
previous_bench="${BENCH_PREVIOUS_APP_BENCH:-}"
app_bench=build/bench/qm-app-bench
bare_bin=build/bench/qm-bare-window
bench_setup app-window "$daemon_bin" "$standin_swift" "$app_bench" "$bare_bin"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# Every window adopts the benchmark's daemon, and never starts one: named as
# the daemon's own executable, it is the build the window expects, also for the
# qm-app-bench of another build (BENCH_PREVIOUS_APP_BENCH), which would
# otherwise take it for a stale daemon and show the projects read-only, late.
export QM_DAEMON_EXECUTABLE="$(realpath "$daemon_bin")"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# 50 projects in the configuration the daemon starts with. The state folder is
# the one a user's programs share (below XDG_DATA_HOME, here a scratch one), not
# one named by QM_STATE_DIR: the window then starts as a user's does, without
# the banner of a development state.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export QM_STATE_DIR="$XDG_DATA_HOME/Quillmere"
# The window and its peers run on the daemon's cores (bench/lib/network-bench.bash).
as_user() { env -u QM_STATE_DIR "${on_servers[@]}" "$@"; }
# As the user's programs: the same state folder, and the settings suite whose
# licence acceptance the window reads.
as_user "$app_bench" seed 50 "$work/projects" 2>/dev/null
daemon_start "$QM_STATE_DIR"
bench_say_cores "the bare QMainWindow program (build/bench/qm-bare-window)" "Quillmere and quillmered"

# The programs take turns, each round in another order (so that no program
# always follows the same one), so that all see the machine as it is in the
# same seconds, and each start begins on a settled machine: a start right
# after a window quit runs 1-2 ms slower while the daemon and the system
# still tidy up after it. The launch time is taken by the shell that then
# executes the program itself, so that neither figure carries the launcher's
# own programs.
kinds=(bare text app)
[ -n "$previous_bench" ] && kinds+=(previous)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
starts=$(for round in $(seq 1 "$runs"); do
  for turn in "${!kinds[@]}"; do
    kind=${kinds[$(( (turn + round) % ${#kinds[@]} ))]}
    sleep 0.3
    case "$kind" in
      bare) program=("$bare_bin" start) ;;
      text) program=("$bare_bin" start text) ;;
      app) program=("$app_bench" start app 50) ;;
      previous) program=("$previous_bench" start app 50) ;;
    esac
    as_user timeout 60 bash -c 'QM_BENCH_LAUNCHED_NS=${EPOCHREALTIME/./}000 exec "$@"' launch "${program[@]}" 2>/dev/null |
      awk -v kind="$kind" -v round="$round" '{ $1 = kind " " round " " $1; print }' || true
  done
done)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
load="load average $load_before before the starts, $load_after after"
# A figure of every start of a kind, in the order of the rounds.
figure() { awk -v kind="$1" -v name="$2" '$1 == kind && $3 == name { print $4 }' <<<"$starts"; }
range() { sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { print low "-" high }'; }
# The ratio of one start's figure over the other's in the same round, across the rounds.
round_ratios() {  # kind name peer-kind peer-name
  join <(awk -v kind="$1" -v name="$2" '$1 == kind && $3 == name { print $2, $4 }' <<<"$starts" | sort) \
       <(awk -v kind="$3" -v name="$4" '$1 == kind && $3 == name { print $2, $4 }' <<<"$starts" | sort) |
    awk '{ printf "%.2f\n", $2 / $3 }'
}
# Starts whose list was on screen: as many visible rows as painted ones, and some.
on_screen() { awk -v kind="$1" '$1 == kind && $3 == "rows-on-screen" && $5 > 0 && $4 == $5' <<<"$starts" | wc -l; }
bare=$(figure bare first-paint-ms | median)
text=$(figure text rows-flushed-ms | median)
app=$(figure app projects-painted-ms | median)
app_first=$(figure app first-paint-ms | median)
first_projects=$(figure app first-paint-projects | median)
painted=$(on_screen app)
bare_painted=$(figure bare first-paint-ms | wc -l)
text_painted=$(on_screen text)
if [ "$painted" != "$runs" ] || [ "$bare_painted" != "$runs" ] || [ "$text_painted" != "$runs" ]; then
  echo "start to 50 projects on screen: could not be taken: the window flushed its 50 projects with every visible row painted in $painted, the bare program painted in $bare_painted and the bare program flushed its 50 rows of text in $text_painted of $runs starts ($load)"
  awk '$3 == "rows-on-screen" && $4 != $5 { print "  round " $2 ", " $1 ": " $4 " of " $5 " visible rows painted" }' <<<"$starts" | head -5
else
  above=$(round_ratios app projects-painted-ms text rows-flushed-ms | awk '$1 > 1.6' | wc -l)
  echo "start to 50 projects on screen (50 real project folders; exec to the end of the first flush that shows the rows, checked in the flushed image; $runs rounds taking turns in rotation, on cores $bench_server_cpus; $load):"
  echo "  against a QMainWindow with a QListWidget of 50 rows at the window's size: Quillmere ${app} ms ($(figure app projects-painted-ms | range)), the list window ${text} ms ($(figure text rows-flushed-ms | range)): $(bench_ratio "$app" "$text")x (by round $(round_ratios app projects-painted-ms text rows-flushed-ms | range), above 1.6 in $above of $runs; target: at most 1.6x)"
  echo "  CPU of the process by then: Quillmere $(figure app rows-flushed-cpu-ms | median) ms ($(figure app rows-flushed-cpu-ms | range)), the list window $(figure text rows-flushed-cpu-ms | median) ms ($(figure text rows-flushed-cpu-ms | range)): $(bench_ratio "$(figure app rows-flushed-cpu-ms | median)" "$(figure text rows-flushed-cpu-ms | median)")x"
  echo "  against a bare QMainWindow to its first paint: bare ${bare} ms ($(figure bare first-paint-ms | range)): $(bench_ratio "$app" "$bare")x (by round $(round_ratios app projects-painted-ms bare first-paint-ms | range); target: at most 2.0x); Quillmere's first paint ${app_first} ms: $(bench_ratio "$app_first" "$bare")x (target: at most 1.5x), showing ${first_projects} projects (median)"
  if [ -n "$previous_bench" ]; then
    # A build that checks its flush is counted only in the starts whose rows
    # were on screen (as this build's are); an older build checks no flush
    # and reports no CPU: its figure is the paint of its 50 rows, a little
    # before the flush ends. Starts that gave no figure are counted as such.
    if grep -q '^previous [0-9]* rows-on-screen ' <<<"$starts"; then
      off_screen=$(awk '$1 == "previous" && $3 == "rows-on-screen" && !($5 > 0 && $4 == $5) { print $2 }' <<<"$starts" | tr '\n' ' ')
      starts=$(awk -v off="$off_screen" 'BEGIN { n = split(off, r); for (i = 1; i <= n; i++) skip[r[i]] = 1 }
        !($1 == "previous" && ($2 in skip))' <<<"$starts")
      previous_checks="$(on_screen previous) of $runs starts on screen, CPU $(figure previous rows-flushed-cpu-ms | median) ms"
    else
      previous_checks="$(figure previous projects-painted-ms | wc -l) of $runs starts painted its rows; that build checks no flush and reports no CPU"
    fi
    if [ -z "$(figure previous projects-painted-ms)" ]; then
      echo "  against the previous build ($previous_bench): could not be taken: none of its $runs starts gave a usable figure"
    else
      previous=$(figure previous projects-painted-ms | median)
      echo "  against the previous build ($previous_bench): previous ${previous} ms ($(figure previous projects-painted-ms | range); $previous_checks): $(bench_ratio "$app" "$previous")x (by round $(round_ratios app projects-painted-ms previous projects-painted-ms | range)); previous against the list window $(bench_ratio "$previous" "$text")x"
    fi
  fi
fi

bare_kb=$(as_user "$bare_bin" memory 2>/dev/null | awk '/^rss-kb/ { print $2 }')
app_memory=$(as_user "$app_bench" memory app 2>/dev/null)
app_kb=$(awk '/^rss-kb/ { print $2 }' <<<"$app_memory")
shown=$(awk '/^projects/ { print $2 }' <<<"$app_memory")
if [ "$shown" != 50 ]; then
  echo "resident memory idle with 50 projects: could not be taken: the window showed ${shown:-no} projects, not 50"
  app_kb=""
fi
if [ -n "$app_kb" ]; then
  above=$(awk -v a="$app_kb" -v b="$bare_kb" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
  echo "resident memory idle with 50 projects: Quillmere ${app_kb} KiB, bare QMainWindow ${bare_kb} KiB: ${above} MB above, $(bench_ratio "$app_kb" "$bare_kb")x (target: at most 30 MB above)"
fi
daemon_call shutdown >/dev/null
wait "$daemon_pid" 2>/dev/null || true

# One project whose server prints a given number of lines a second: a
# toolchain whose `swift run` says the server is ready and then floods standard
# output at the rate written next to it.
rm -rf "$work/state"
daemon_start
cat > "$toolchain/usr/bin/swift" <<'SH'
#!/usr/bin/env bash
case "${1:-}" in
  --version) echo "Swift version 5.10.1 (swift-5.10.1-RELEASE)"; echo "Target: x86_64-unknown-linux-gnu"; exit 0 ;;
  run) ;;
  *) echo "Build complete! (0.01s)"; exit 0 ;;
esac
host=127.0.0.1 port=8080
while [ $# -gt 0 ]; do
  case "$1" in --hostname) host=$2; shift ;; --port) port=$2; shift ;; esac
  shift
done
echo "Build of product 'App' complete! (0.01s)" >&2
echo "[ NOTICE ] Server started on http://$host:$port"
exec python3 -u -c '
import sys, time
rate, start, sent = int(sys.argv[1]), time.time(), 0
while True:
    due = int((time.time() - start) * rate)
    if due > sent:
        sys.stdout.write("".join("[ INFO ] GET /items/%d [request-id: %d]\n" % (i, i) for i in range(sent, due)))
        sys.stdout.flush()
        sent = due
    time.sleep(0.005)
' "$(cat "$(dirname "$0")/flood-rate")"
SH
chmod +x "$toolchain/usr/bin/swift"
folder=$(daemon_project flood)
daemon_call add "$folder" >/dev/null
for rate in 10000 50000; do
  echo "$rate" > "$toolchain/usr/bin/flood-rate"
  if ! result=$("${on_servers[@]}" "$app_bench" loglines 5 2>"$work/loglines.log"); then
    echo "event-loop delay at $rate console lines a second: not measured, the run failed:"
    tail -5 "$work/loglines.log"
    continue
  fi
  field() { echo "$result" | awk -v k="$1" '$1 == k { print $2 }'; }
  p99=$(field p99-ms)
  above=$(awk -v a="$(field peak-rss-kb)" -v b="$(field idle-rss-kb)" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
  echo "event-loop delay while the server prints $rate lines a second ($(field lines-per-second) reached the window," \
       "$(field skipped) skipped): p99 ${p99} ms, before the flood $(field idle-p99-ms) ms:" \
       "$(bench_ratio "$p99" 16)x of the 16 ms limit (target: at most 1.0x)"
  echo "memory while the server prints $rate lines a second: ${above} MB above the size before the flood," \
       "$(bench_ratio "$above" 100)x of the 100 MB limit (target: at most 1.0x); the console showed request" \
       "$(field newest-shown) of $(field newest-received)"
done
daemon_call shutdown >/dev/null
