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

# Nanoseconds from the first message until every one is announced; nothing when
# a message was refused or not announced.
ours_run() {
  local started ended
  rm -f "$work/announced"
  "${on_load[@]}" "$load_bin" mail "$mails" 120 > "$work/announced" 2>"$work/load.log" &
  local listener=$!
  for _ in $(seq 1 200); do grep -q ready "$work/announced" 2>/dev/null && break; sleep 0.02; done
  started=$(now_ns)
  if ! timeout 300 "${on_load[@]}" /usr/sbin/smtp-source -s 20 -m "$mails" "127.0.0.1:$QM_MAIL_PORT" >/dev/null 2>"$work/source.log"; then
    kill "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
    echo "mail-vs-smtp-sink: smtp-source failed against the catcher: $(head -3 "$work/source.log")" >&2
    return 0
  fi
  if wait "$listener" && grep -qx "announced $mails" "$work/announced"; then
    ended=$(now_ns)
    grep "^mail events " "$work/announced" >> "$work/events" || true
    echo $((ended - started))
  else
    echo "mail-vs-smtp-sink: not every message was announced: $(cat "$work/load.log")" >&2
  fi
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

measure() {  # label parent-folder
  local label=$1 parent=$2 ours=() sink=() o s
  mkdir -p "$parent"
  chmod o+x "$work" "$parent"  # smtp-sink, as nobody, reaches its folder below
  local state
  : > "$work/events"
  state=$(mktemp -d "$parent/qm-mail-state-XXXXXX")
  daemon_start "$state"
  bench_wait_tcp "$QM_MAIL_PORT"
  for _ in $(seq 1 "$rounds"); do
    ours+=("$(ours_run)")
    sink+=("$(sink_run "$parent")")
  done
  daemon_call shutdown
  wait "$daemon_pid" 2>/dev/null || true
  rm -rf "$state" "$state.log"
  o=$(best_of "${ours[@]}")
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
  awk -v label="$label" '{ printf "%-22s   run %d: %d mailReceived, %d mailChanged (whole mailboxes), %.0f KB of mail events\n", label, NR, $3, $4, $5 / 1024 }' "$work/events"
}

if [ -d "$tmpfs" ] && [ -w "$tmpfs" ]; then
  measure "on tmpfs ($tmpfs)" "$tmpfs"
else
  echo "on tmpfs: could not be taken: $tmpfs is not a writable folder on this machine"
fi
measure "on disk (/tmp)" "$work/disk"
