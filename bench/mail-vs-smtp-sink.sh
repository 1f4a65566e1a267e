#!/usr/bin/env bash
# The real quillmered's mail catcher beside postfix's smtp-sink -d, on a tmpfs
# folder and on disk.
#
# Target: on each kind of folder, the catcher takes at least as many messages a
# second as `smtp-sink -d` (ratio >= 1.00), counted until every message is on disk
# and announced.
#
# smtp-source -s 20 -m BENCH_MAILS (5,000) sends to each side. Ours: the daemon as
# users run it (build/daemon/quillmered) with its state folder (and so its mail
# folder) on the kind of folder measured, free ports and its own socket; a
# subscriber to its mail events (build/bench/qm-daemon-load) must see a
# mailReceived event for every message, and smtp-source must have had every
# message accepted, else the run fails. The peer: smtp-sink -d writing every
# message to a file of its own in a folder of the same kind; each file must be
# there. The tmpfs folder is /dev/shm (BENCH_TMPFS), the disk folder the scratch
# folder below /tmp. Each side's figure is the best of BENCH_ROUNDS (3) runs,
# taken in turns.
#
# BENCH_PREVIOUS_DAEMON: the quillmered of another build (the previous release),
# run beside ours on the same kind of folder and cores, with its own state and
# ports, the rounds taking the sides in every order in turn (6 rounds take
# each once). Then also printed: each
# daemon's rate and processor time per message (medians and ranges over the
# rounds), ours against it round by round, and the load average.
#
# Run: make bench, or bash bench/mail-vs-smtp-sink.sh (after make build).
# Needs smtp-source and smtp-sink (the postfix package, scripts/install-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
load_bin=build/bench/qm-daemon-load
mails="${BENCH_MAILS:-5000}"
rounds="${BENCH_ROUNDS:-3}"
tmpfs="${BENCH_TMPFS:-/dev/shm}"
bench_setup mail-vs-smtp-sink "$daemon_bin" "$standin_swift" "$load_bin" /usr/sbin/smtp-source /usr/sbin/smtp-sink
echo "mail-vs-smtp-sink: the real quillmered's catcher beside smtp-sink -d, $mails messages from 20 sessions, best of $rounds runs per side"
bench_say_cores "smtp-sink (one process)"

now_ns() { date +%s%N; }
messages_per_second() { awk -v n="$mails" -v ns="$1" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; }

# Nanoseconds from the first message until every one is announced, and the
# daemon's processor time meanwhile in clock ticks; nothing when a message was
# refused or not announced. The daemon is the one whose socket, mail port and
# process are in QM_DAEMON_SOCKET, QM_MAIL_PORT and $1.
ours_run() {  # daemon pid
  local started ended cpu_before
  rm -f "$work/announced"
  "${on_load[@]}" "$load_bin" mail "$mails" 120 > "$work/announced" 2>"$work/load.log" &
  local listener=$!
  for _ in $(seq 1 200); do grep -q ready "$work/announced" 2>/dev/null && break; sleep 0.02; done
  cpu_before=$(process_ticks "$1")
  started=$(now_ns)
  if ! timeout 300 "${on_load[@]}" /usr/sbin/smtp-source -s 20 -m "$mails" "127.0.0.1:$QM_MAIL_PORT" >/dev/null 2>"$work/source.log"; then
    kill "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
    echo "mail-vs-smtp-sink: smtp-source failed against the catcher ($2): $(head -3 "$work/source.log")" >&2
    return 0
  fi
  if wait "$listener" && grep -qx "announced $mails" "$work/announced"; then
    ended=$(now_ns)
    grep "^mail events " "$work/announced" >> "$work/events.$2" || true
    echo "$((ended - started)) $(( $(process_ticks "$1") - cpu_before ))"
  else
    echo "mail-vs-smtp-sink: not every message was announced ($2): $(cat "$work/load.log")" >&2
  fi
}

process_ticks() {  # pid -> user and system time so far, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# Nanoseconds smtp-sink takes with every message dumped to a file of its own in
# a fresh folder below $1; nothing when a file is missing.
sink_run() {  # parent folder
  local folder port sink started ended files
  folder=$(mktemp -d "$1/qm-sink-XXXXXX")
  chmod 777 "$folder"  # the sink drops its rights to nobody when started by root
  port=$(bench_free_port)
  if [ "$(id -u)" -eq 0 ]; then
    "${on_servers[@]}" /usr/sbin/smtp-sink -u nobody -d "$folder/%H/%M." "127.0.0.1:$port" 256 2>/dev/null &
  else
    "${on_servers[@]}" /usr/sbin/smtp-sink -d "$folder/%H/%M." "127.0.0.1:$port" 256 2>/dev/null &
  fi
  sink=$!
  bench_wait_tcp "$port"
  started=$(now_ns)
  timeout 300 "${on_load[@]}" /usr/sbin/smtp-source -s 20 -m "$mails" "127.0.0.1:$port" >/dev/null 2>&1 || true
  ended=$(now_ns)
  kill "$sink" 2>/dev/null || true
  wait "$sink" 2>/dev/null || true
  files=$(find "$folder" -type f | wc -l)
  rm -rf "$folder"
  if [ "$files" -ge "$mails" ]; then echo $((ended - started)); else echo "mail-vs-smtp-sink: smtp-sink kept $files of $mails" >&2; fi
}

best_of() {  # nanoseconds... -> the smallest (nothing when a run failed)
  local best="" n
  for n in "$@"; do
    [ -n "$n" ] || { echo ""; return; }
    if [ -z "$best" ] || [ "$n" -lt "$best" ]; then best=$n; fi
  done
  echo "$best"
}

previous_bin=${BENCH_PREVIOUS_DAEMON:-}
if [ -n "$previous_bin" ] && [ ! -x "$previous_bin" ]; then
  echo "mail-vs-smtp-sink: BENCH_PREVIOUS_DAEMON $previous_bin is no program" >&2
  exit 1
fi
ticks_per_second=$(getconf CLK_TCK)
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { print low "-" high }'; }
# Microseconds of processor time per message from clock ticks.
us_per_mail() { awk -v t="$1" -v hz="$ticks_per_second" -v n="$mails" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }'; }

# Starts a daemon ($2) on a state folder of its own below $3 and keeps what
# reaches it in <side>_env (exported variables) and <side>_pid.
start_side() {  # side program parent-folder
  local state saved=$daemon_bin
  state=$(mktemp -d "$3/qm-mail-state-XXXXXX")
  daemon_bin=$2
  daemon_start "$state"
  daemon_bin=$saved
  bench_wait_tcp "$QM_MAIL_PORT"
  printf -v "${1}_env" '%s' "QM_STATE_DIR=$QM_STATE_DIR QM_DAEMON_SOCKET=$QM_DAEMON_SOCKET QM_DAEMON_LOCK=$QM_DAEMON_LOCK QM_MAIL_PORT=$QM_MAIL_PORT"
  printf -v "${1}_pid" '%s' "$daemon_pid"
  printf -v "${1}_state" '%s' "$state"
}
use_side() {  # side
  local name="${1}_env" pair
  for pair in ${!name}; do export "${pair?}"; done
}
stop_side() {  # side
  local pid="${1}_pid" state="${1}_state"
  use_side "$1"
  daemon_call shutdown
  wait "${!pid}" 2>/dev/null || true
  rm -rf "${!state}" "${!state}.log"
}

measure() {  # label parent-folder
  local label=$1 parent=$2 ours=() sink=() previous=() o s r side turn sides
  mkdir -p "$parent"
  chmod o+x "$work" "$parent"  # smtp-sink, as nobody, reaches its folder below
  : > "$work/events.ours"
  : > "$work/events.previous"
  sides=(ours sink)
  start_side ours "$daemon_bin" "$parent"
  if [ -n "$previous_bin" ]; then
    start_side previous "$previous_bin" "$parent"
    sides=(ours previous sink)
  fi
  local load_before
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  # Each round takes the sides in the next of their orders, so that over a
  # whole cycle of rounds each side runs as often in each place and after
  # each other side (what one leaves behind in the folder's file system, such
  # as inodes freed a moment ago, weighs on the next).
  local orders
  if [ ${#sides[@]} -eq 3 ]; then
    orders=("0 1 2" "1 2 0" "2 0 1" "0 2 1" "2 1 0" "1 0 2")
  else
    orders=("0 1" "1 0")
  fi
  for r in $(seq 0 $((rounds - 1))); do
    for turn in ${orders[$((r % ${#orders[@]}))]}; do
      side=${sides[$turn]}
      case $side in
        ours) use_side ours; ours+=("$(ours_run "$ours_pid" ours)") ;;
        previous) use_side previous; previous+=("$(ours_run "$previous_pid" previous)") ;;
        sink) sink+=("$(sink_run "$parent")") ;;
      esac
    done
  done
  stop_side ours
  [ -n "$previous_bin" ] && stop_side previous
  local ours_ns=() previous_ns=() line
  for line in "${ours[@]}"; do ours_ns+=("${line%% *}"); done
  for line in "${previous[@]}"; do previous_ns+=("${line%% *}"); done
  o=$(best_of "${ours_ns[@]}")
  s=$(best_of "${sink[@]}")
  if [ -z "$o" ] || [ -z "$s" ]; then
    printf '%-22s could not be taken: a run failed (see above)\n' "$label"
    return
  fi
  local ratio verdict
  ratio=$(bench_ratio "$(messages_per_second "$o")" "$(messages_per_second "$s")")
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 1.0 ? "met" : "NOT met") }')
  printf '%-22s catcher %7s msg/s | smtp-sink -d %7s msg/s | ratio %s (target >= 1.00): %s\n' \
    "$label" "$(messages_per_second "$o")" "$(messages_per_second "$s")" "$ratio" "$verdict"
  # What the subscriber was sent until the last message was announced, per run.
  awk -v label="$label" '{ printf "%-22s   run %d: %d mailReceived, %d mailChanged (whole mailboxes), %.0f KB of mail events\n", label, NR, $3, $4, $5 / 1024 }' "$work/events.ours"
  [ -n "$previous_bin" ] || return 0
  if [ -z "$(best_of "${previous_ns[@]}")" ]; then
    printf '%-22s against the previous build: could not be taken, a run failed (see above)\n' "$label"
    return
  fi
  # Per round: rates, processor time per message, and ours against the previous build's.
  local i rates_o=() rates_p=() cpu_o=() cpu_p=() rate_ratio=() cpu_ratio=()
  for i in "${!ours[@]}"; do
    rates_o+=("$(messages_per_second "${ours[$i]%% *}")")
    rates_p+=("$(messages_per_second "${previous[$i]%% *}")")
    cpu_o+=("$(us_per_mail "${ours[$i]##* }")")
    cpu_p+=("$(us_per_mail "${previous[$i]##* }")")
    rate_ratio+=("$(bench_ratio "${rates_o[$i]}" "${rates_p[$i]}")")
    cpu_ratio+=("$(awk -v a="${ours[$i]##* }" -v b="${previous[$i]##* }" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
  done
  printf '%-22s against the previous build (%s), %d rounds in turns of every order, load %s before, %s after:\n' \
    "$label" "$previous_bin" "$rounds" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-22s   rate: ours %s msg/s (%s), previous %s msg/s (%s); ours/previous %s (%s)\n' "$label" \
    "$(printf '%s\n' "${rates_o[@]}" | median)" "$(printf '%s\n' "${rates_o[@]}" | range)" \
    "$(printf '%s\n' "${rates_p[@]}" | median)" "$(printf '%s\n' "${rates_p[@]}" | range)" \
    "$(printf '%s\n' "${rate_ratio[@]}" | median)" "$(printf '%s\n' "${rate_ratio[@]}" | range)"
  printf '%-22s   CPU per message: ours %s us (%s), previous %s us (%s); ours/previous %s (%s)\n' "$label" \
    "$(printf '%s\n' "${cpu_o[@]}" | median)" "$(printf '%s\n' "${cpu_o[@]}" | range)" \
    "$(printf '%s\n' "${cpu_p[@]}" | median)" "$(printf '%s\n' "${cpu_p[@]}" | range)" \
    "$(printf '%s\n' "${cpu_ratio[@]}" | median)" "$(printf '%s\n' "${cpu_ratio[@]}" | range)"
  awk -v label="$label" '{ printf "%-22s   previous run %d: %d mailReceived, %d mailChanged, %.0f KB of mail events\n", label, NR, $3, $4, $5 / 1024 }' "$work/events.previous"
}

if [ -d "$tmpfs" ] && [ -w "$tmpfs" ]; then
  measure "on tmpfs ($tmpfs)" "$tmpfs"
else
  echo "on tmpfs: could not be taken: $tmpfs is not a writable folder on this machine"
fi
measure "on disk (/tmp)" "$work/disk"
