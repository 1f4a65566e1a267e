#!/usr/bin/env bash
# The proxy's processor time per kept-alive request while no window watches the
# request log, beside nginx's stream relay; and while a window watches it.
#
# The daemon keeps every proxied request for a window that attaches later; that
# must cost next to nothing while nobody watches. Target: quillmered's processor
# time per request (wrk -c64, a thread per load core, kept alive, a 1 KiB file, every response
# checked) at most 1.00x that of nginx's stream relay, a byte relay like ours, in
# the median of BENCH_RUNS (5) runs taken in turns. With QM_BENCH_BASELINE_DAEMON
# naming another build of quillmered (an earlier one), it runs in the same turns
# and the figures show both builds and ours over it. The figure is printed only
# when the daemon's request log holds the requests just made.
#
# Both fronts relay to one nginx serving the file; the daemon runs on a scratch
# QM_STATE_DIR with free ports, one project with the domain bench.test pointing at
# that nginx. The relay, the backend and the daemon run on the same cores, the
# relay with a worker per core; the load on other cores (the first line says
# which).
#
# Watched: the same runs with a log subscriber reading every event (a stand-in
# for the window's Logs tab, on the load's cores, which counts the requests the
# events carry and those they say were left out). Target: the daemon's time per
# request watched at most that unwatched plus sending the entries; the line
# prints watched over unwatched per run, and the requests the watcher was given
# against those wrk had answered.
#
# Run: bash bench/daemon-proxy-request-log.sh (after make build). Needs nginx with
# its stream module and wrk (scripts/install-deps). BENCH_SECONDS sets each run's
# length (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
seconds="${BENCH_SECONDS:-5}"
runs="${BENCH_RUNS:-5}"
baseline_bin="${QM_BENCH_BASELINE_DAEMON:-}"
bench_setup daemon-proxy-request-log /usr/sbin/nginx /usr/bin/wrk "$daemon_bin" "$standin_swift" ${baseline_bin:+"$baseline_bin"}
if [ ! -e "$bench_stream_module" ]; then
  echo "daemon-proxy-request-log: could not be taken on this machine: nginx's stream module is missing ($bench_stream_module, package libnginx-mod-stream)"
  exit 0
fi

mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
export BENCH_BODY_FILE="$work/www/1k.bin"
backend_port=$(bench_free_port)
# A daemon with the project bench.test in front of the backend; sets the
# variables named by its first argument: <name>_pid, <name>_port, <name>_project.
start_front() {  # name binary
  local folder project
  daemon_bin=$2 daemon_start "$work/state-$1"
  folder=$(daemon_project "$1")
  sed -i "s/^PORT=.*/PORT=$backend_port/" "$folder/.env"
  project=$(daemon_call add "$folder")
  daemon_call domain "$project" bench.test false
  if ! grep -q "^PORT=$backend_port\$" "$folder/.env"; then
    echo "daemon-proxy-request-log: could not be taken: the project was not given the backend's port" >&2
    exit 1
  fi
  bench_wait_tcp "$QM_PROXY_HTTP_PORT"
  printf -v "$1_pid" %s "$daemon_pid"
  printf -v "$1_port" %s "$QM_PROXY_HTTP_PORT"
  printf -v "$1_project" %s "$project"
  printf -v "$1_socket" %s "$QM_DAEMON_SOCKET"
}
if [ -n "$baseline_bin" ]; then start_front before "$baseline_bin"; fi
start_front ours "$daemon_bin"
# The backend (the pair's proxy half is not used here), started once the projects
# took its port (the daemon gives a project whose port is taken another one).
bench_start_nginx_pair "$backend_port" off "    listen 127.0.0.1:$(bench_free_port);"
bench_start_stream_relay "$backend_port"
relay_port=$stream_port relay_master=$stream_master
bench_wait_tcp "$backend_port"
bench_say_cores "nginx's stream relay, $bench_server_count workers (and the backend, $bench_server_count workers),"

cpu_ticks() {  # pids... -> user + system clock ticks, summed
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done
  echo "$total"
}
# One run: "µs of processor time per request", or "wrong" when a response was.
run() {  # port pids...
  local port=$1 before after line rps wrong right
  shift
  before=$(cpu_ticks "$@")
  line=$(bench_wrk "http://127.0.0.1:$port/1k.bin" 64 "$seconds")
  after=$(cpu_ticks "$@")
  read -r rps _ _ wrong right _ <<<"$line"
  if [ "$wrong" -ne 0 ] || [ "$right" -le 0 ]; then echo wrong; return; fi
  awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v r="$rps" -v s="$seconds" \
    'BEGIN { printf "%.3f\n", t * 1e6 / hz / (r * s) }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The watcher runs on the cores neither the servers nor the load have, when
# there are any, as a window would.
watcher_cpus=$(python3 -c 'import os, sys; taken = {int(c) for c in sys.argv[1:] for c in c.split(",")}; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in taken))' "$bench_server_cpus" "$bench_load_cpus")
on_watcher=()
if [ -n "$watcher_cpus" ]; then on_watcher=(taskset -c "$watcher_cpus"); fi
echo "the window watching the request log (watched runs): on cores ${watcher_cpus:-shared with the servers and load}"

# One run with a window watching the request log: "µs per request, requests
# answered, events, requests they carried, requests left out", or "wrong".
watched_run() {  # port socket pid
  local port=$1 socket=$2 pid=$3 ready="$work/watch-ready" watcher counts before after line rps wrong right
  rm -f "$ready" "$work/watch-counts"
  QM_DAEMON_SOCKET=$socket "${on_watcher[@]}" python3 bench/lib/daemon-bench.py watch-requests "$ready" >"$work/watch-counts" &
  watcher=$!
  for _ in $(seq 1 200); do [ -s "$ready" ] && break; sleep 0.05; done
  if [ ! -s "$ready" ]; then echo wrong; kill "$watcher" 2>/dev/null; return; fi
  before=$(cpu_ticks "$pid")
  line=$(bench_wrk "http://127.0.0.1:$port/1k.bin" 64 "$seconds")
  after=$(cpu_ticks "$pid")
  read -r rps _ _ wrong right _ <<<"$line"
  kill -USR1 "$watcher"
  wait "$watcher" || true
  counts=$(cat "$work/watch-counts")
  if [ "$wrong" -ne 0 ] || [ "$right" -le 0 ] || [ -z "$counts" ]; then echo wrong; return; fi
  awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v r="$rps" -v s="$seconds" -v n="$right" -v c="$counts" \
    'BEGIN { printf "%.3f %d %s %d\n", t * 1e6 / hz / (r * s), n, c, r }'
}

relay_pids() { echo "$relay_master $(pgrep -P "$relay_master" | tr '\n' ' ')"; }
ours_ratios=() before_ratios=() over_before=() ours_us=() relay_us=() loads=()
ours_watched_us=() ours_watched_over=() before_watched_us=() before_watched_over=() watched_over_before=()
ours_given=() before_given=()
for _ in $(seq 1 "$runs"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  o=$(run "$ours_port" "$ours_pid")
  ow=$(watched_run "$ours_port" "$ours_socket" "$ours_pid")
  # shellcheck disable=SC2046
  r=$(run "$relay_port" $(relay_pids))
  b="" bw=""
  if [ -n "$baseline_bin" ]; then
    b=$(run "$before_port" "$before_pid")
    bw=$(watched_run "$before_port" "$before_socket" "$before_pid")
  fi
  if [ "$o" = wrong ] || [ "$r" = wrong ] || [ "$b" = wrong ] || [ "$ow" = wrong ] || [ "$bw" = wrong ]; then
    echo "CPU per kept-alive request: could not be taken: a response was wrong (ours $o, watched $ow, relay $r${b:+, before $b, watched $bw})"
    exit 1
  fi
  ours_us+=("$o") relay_us+=("$r")
  ours_ratios+=("$(bench_ratio "$o" "$r")")
  read -r owus oanswered oevents oentries ocut orate <<<"$ow"
  ours_watched_us+=("$owus") ours_watched_over+=("$(bench_ratio "$owus" "$o")")
  ours_given+=("$oentries+${ocut}cut/$oanswered in $oevents events at $orate/s")
  if [ -n "$b" ]; then
    before_ratios+=("$(bench_ratio "$b" "$r")")
    over_before+=("$(bench_ratio "$o" "$b")")
    read -r bwus banswered bevents bentries bcut brate <<<"$bw"
    before_watched_us+=("$bwus") before_watched_over+=("$(bench_ratio "$bwus" "$b")")
    before_given+=("$bentries+${bcut}cut/$banswered in $bevents events at $brate/s")
    watched_over_before+=("$(bench_ratio "$owus" "$bwus")")
  fi
done

# The work was done: the daemon kept the requests for a window that attaches later.
read -r kept named <<<"$(QM_DAEMON_SOCKET=$ours_socket daemon_call request-log "$ours_project" /1k.bin)"
kept=${kept:-0} named=${named:-0}
if [ "$kept" -lt 500 ] || [ "$named" -ne "$kept" ]; then
  echo "CPU per kept-alive request: could not be taken: the daemon's request log holds $kept entries ($named for /1k.bin), not 500"
  exit 1
fi

m() { printf '%s\n' "$@" | median; }
ratio=$(m "${ours_ratios[@]}")
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.00 ? "met" : "NOT met") }')
echo "daemon-proxy-request-log: wrk -t$bench_load_count -c64 kept alive, 1 KiB, ${seconds}s per run, $runs runs in turns, load average $(m "${loads[@]}") (median at the runs' start; ${loads[*]})"
printf 'processor time per request, no window watching: quillmered %.2f us | nginx stream relay %.2f us | ratio %s (per run: %s) (target <= 1.00): %s; request log %d entries kept\n' \
  "$(m "${ours_us[@]}")" "$(m "${relay_us[@]}")" "$ratio" "${ours_ratios[*]}" "$verdict" "$kept"
if [ -n "$baseline_bin" ]; then
  printf 'the earlier build (%s): ratio to the relay %s (per run: %s); this build over it %s (per run: %s)\n' \
    "$baseline_bin" "$(m "${before_ratios[@]}")" "${before_ratios[*]}" "$(m "${over_before[@]}")" "${over_before[*]}"
fi
printf 'a window watching the request log: quillmered %.2f us per request (per run: %s), %s of unwatched (per run: %s); requests given to the window, left out, of those answered: %s\n' \
  "$(m "${ours_watched_us[@]}")" "${ours_watched_us[*]}" "$(m "${ours_watched_over[@]}")" "${ours_watched_over[*]}" "${ours_given[*]}"
if [ -n "$baseline_bin" ]; then
  printf 'watched, the earlier build: %.2f us per request (per run: %s), %s of its unwatched (per run: %s); given: %s; this build over it watched %s (per run: %s)\n' \
    "$(m "${before_watched_us[@]}")" "${before_watched_us[*]}" "$(m "${before_watched_over[@]}")" "${before_watched_over[*]}" \
    "${before_given[*]}" "$(m "${watched_over_before[@]}")" "${watched_over_before[*]}"
fi
QM_DAEMON_SOCKET=$ours_socket daemon_call shutdown >/dev/null || true
if [ -n "$baseline_bin" ]; then QM_DAEMON_SOCKET=$before_socket daemon_call shutdown >/dev/null || true; fi
