#!/usr/bin/env bash
# DNS responder beside dnsmasq.
#
# Target: at least 2.0 times dnsmasq's queries per second, with no query lost and
# answers byte-identical to the responder's own (tests pin them).
#
# dnsperf sends the same mix to both: a served name (A), an unserved .test name
# (A), an AAAA question and a name outside .test. dnsmasq answers the same names
# from its configuration (bench.test 127.0.0.86, the rest of .test 127.0.0.1) and
# has no upstream.
#
# Run: make bench, or bash bench/dns-vs-dnsmasq.sh (after make build).
# Needs dnsmasq and dnsperf (scripts/install-deps). BENCH_QUERIES sets the number
# of queries per side (every one is waited for, so a lost query is a dropped one),
# BENCH_ROUNDS the number of turns they are split into.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
queries="${BENCH_QUERIES:-1000000}"
bench_setup dns-vs-dnsmasq /usr/sbin/dnsmasq /usr/bin/dnsperf

ours_port=$(bench_free_port udp)
printf '%s\n' "bench.test A" "unserved.test A" "bench.test AAAA" "example.com A" > "$work/queries"

# dnsmasq listens on TCP too and gives up when the TCP port is taken (connections
# of other programs come and go on this machine): it gets a few ports to try.
for _ in 1 2 3 4 5; do
  dnsmasq_port=$(bench_free_port udp)
  /usr/sbin/dnsmasq --keep-in-foreground --user=root --conf-file=/dev/null --port="$dnsmasq_port" \
    --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --no-poll \
    --address=/bench.test/127.0.0.86 --address=/test/127.0.0.1 --log-facility=- 2>"$work/dnsmasq.log" &
  dnsmasq_pid=$!
  sleep 0.2
  if kill -0 "$dnsmasq_pid" 2>/dev/null; then
    pids+=("$dnsmasq_pid")
    break
  fi
done
# The route only tells the responder that bench.test is served; no proxy listens.
bench_start_host --dns-port "$ours_port" --route "bench.test=1"
# The responder moves to a nearby port when another program took this one meanwhile;
# its "ready" line names the port it listens on.
for _ in $(seq 1 100); do
  grep -q '^ready' "$work/host.log" && break
  sleep 0.05
done
ready_port=$(sed -n 's/^ready .*dns=\([0-9]*\).*/\1/p' "$work/host.log")
ours_port=${ready_port:-$ours_port}
bench_wait_dns "$ours_port"
bench_wait_dns "$dnsmasq_port"

run_dnsperf() {  # port runs-through-the-file -> "completed seconds lost"
  /usr/bin/dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -n "$2" -T 2 -c 4 -q 100 2>&1 | awk '
    /Queries completed:/ { done = $3 }
    /Run time \(s\):/ { seconds = $4 }
    /Queries lost:/ { lost = $3 }
    END { printf "%s %s %s\n", done, seconds, lost }'
}

# The machine's load changes while the benchmark runs: both sides take turns in
# short rounds (each starting every other round) and their rounds are added up.
rounds="${BENCH_ROUNDS:-4}"
per_round=$((queries / 4 / rounds))
o_done=0 o_seconds=0 o_lost=0 d_done=0 d_seconds=0 d_lost=0
add() {  # side "completed seconds lost"
  local done seconds lost
  read -r done seconds lost <<<"$2"
  if [ "$1" = ours ]; then
    o_done=$((o_done + done)) o_lost=$((o_lost + lost)) o_seconds=$(awk -v a="$o_seconds" -v b="$seconds" 'BEGIN { print a + b }')
  else
    d_done=$((d_done + done)) d_lost=$((d_lost + lost)) d_seconds=$(awk -v a="$d_seconds" -v b="$seconds" 'BEGIN { print a + b }')
  fi
}
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    add ours "$(run_dnsperf "$ours_port" "$per_round")"
    add dnsmasq "$(run_dnsperf "$dnsmasq_port" "$per_round")"
  else
    add dnsmasq "$(run_dnsperf "$dnsmasq_port" "$per_round")"
    add ours "$(run_dnsperf "$ours_port" "$per_round")"
  fi
done
o_qps=$(awk -v n="$o_done" -v s="$o_seconds" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
d_qps=$(awk -v n="$d_done" -v s="$d_seconds" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
printf 'dns-vs-dnsmasq: %s queries per side in %s rounds, mix of served, unserved, AAAA and outside names\n' "$queries" "$rounds"
printf '%-28s ours %10.0f q/s lost %s | dnsmasq %10.0f q/s lost %s | q/s ratio %s (target >= 2.00)\n' \
  "queries" "$o_qps" "$o_lost" "$d_qps" "$d_lost" "$(bench_ratio "$o_qps" "$d_qps")"
