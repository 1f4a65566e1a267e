#!/usr/bin/env bash
# The application's start, footprint and event handling, each against a peer
# run side by side on the same machine.
#
# Targets:
# - start of Quillmere with 50 projects until its sidebar is painted with the
#   50 projects (the licence accepted, as on every day but the first): at most
#   2.0x a bare QMainWindow program built with the same flags to its first
#   paint (medians), and Quillmere's first paint at most 1.5x; also shown: how
#   many projects it showed at its first paint. The bare program is an
#   executable of its own linked with Qt Widgets alone (build/bench/qm-bare-window),
#   so that it loads only the libraries such a program loads, and its window
#   has the size of Quillmere's at its first start;
# - the same start against the bare program showing 50 rows of text in a list
#   (the like-for-like peer, which loads a font engine too, and says how many
#   rows its list held at its first paint): at most 1.6x;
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
# sets the number of starts of each kind (default 10). Offscreen unless
# QT_QPA_PLATFORM says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
runs="${BENCH_RUNS:-10}"
app_bench=build/bench/qm-app-bench
bare_bin=build/bench/qm-bare-window
bench_setup app-window "$daemon_bin" "$standin_swift" "$app_bench" "$bare_bin"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export QM_DAEMON_EXECUTABLE=""  # adopt the benchmark's daemon, never start one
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

# The programs take turns, so that both see the machine as it is in the
# same seconds, and each start begins on a settled machine: a start right
# after a window quit runs 1-2 ms slower while the daemon and the system
# still tidy up after it.
starts=$(for _ in $(seq 1 "$runs"); do
  for kind in bare text app; do
    sleep 0.3
    case "$kind" in
      bare) program=("$bare_bin" start) ;;
      text) program=("$bare_bin" start text) ;;
      app) program=("$app_bench" start app 50) ;;
    esac
    QM_BENCH_LAUNCHED_NS=$(date +%s%N) as_user timeout 60 "${program[@]}" 2>/dev/null |
      awk -v kind="$kind" '{ print kind, $1, $2 }' || true
  done
done)
figure() { awk -v kind="$1" -v name="$2" '$1 == kind && $2 == name { print $3 }' <<<"$starts"; }
range() { sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { print low "-" high }'; }
# The range of one turn's figure over another's, across the turns.
turn_ratios() {  # kind name peer-kind peer-name
  paste <(figure "$1" "$2") <(figure "$3" "$4") | awk '{ printf "%.2f\n", $1 / $2 }' | range
}
bare=$(figure bare first-paint-ms | median)
text=$(figure text first-paint-ms | median)
app=$(figure app projects-painted-ms | median)
app_first=$(figure app first-paint-ms | median)
first_projects=$(figure app first-paint-projects | median)
painted=$(figure app projects-painted-ms | wc -l)
bare_painted=$(figure bare first-paint-ms | wc -l)
text_painted=$(figure text first-paint-rows | awk '$1 == 50' | wc -l)
if [ "$painted" != "$runs" ] || [ "$bare_painted" != "$runs" ] || [ "$text_painted" != "$runs" ]; then
  echo "start to 50 projects painted: could not be taken: the window painted its 50 projects in $painted, the bare program painted in $bare_painted and the bare program with its 50 rows of text in $text_painted of $runs starts"
else
  echo "start to 50 projects painted: Quillmere ${app} ms ($(figure app projects-painted-ms | range)), bare QMainWindow ${bare} ms ($(figure bare first-paint-ms | range)) to its first paint (median of $runs each, taking turns): $(bench_ratio "$app" "$bare")x ($(turn_ratios app projects-painted-ms bare first-paint-ms) by turn; target: at most 2.0x); Quillmere's first paint ${app_first} ms: $(bench_ratio "$app_first" "$bare")x (target: at most 1.5x), showing ${first_projects} projects (median)"
  echo "start to 50 projects painted against the bare window showing 50 rows of text: Quillmere ${app} ms, bare window with text ${text} ms ($(figure text first-paint-ms | range)) to its first paint: $(bench_ratio "$app" "$text")x ($(turn_ratios app projects-painted-ms text first-paint-ms) by turn; target: at most 1.6x)"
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
