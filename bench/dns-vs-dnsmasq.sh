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
# of queries per run (every one is waited for, so a lost query is a dropped one).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
queries="${BENCH_QUERIES:-1000000}"
bench_setup dns-vs-dnsmasq /usr/sbin/dnsmasq /usr/bin/dnsperf

ours_port=$(bench_free_port udp)
dnsmasq_port=$(bench_free_port udp)
printf '%s\n' "bench.test A" "unserved.test A" "bench.test AAAA" "example.com A" > "$work/queries"

/usr/sbin/dnsmasq --keep-in-foreground --user=root --conf-file=/dev/null --port="$dnsmasq_port" \
  --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --no-poll \
  --address=/bench.test/127.0.0.86 --address=/test/127.0.0.1 --log-facility=- 2>"$work/dnsmasq.log" & pids+=($!)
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

run_dnsperf() {  # port -> "qps lost"
  /usr/bin/dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -n "$((queries / 4))" -T 2 -c 4 -q 100 2>&1 | awk '
    /Queries per second:/ { qps = $4 }
    /Queries lost:/ { lost = $3 }
    END { printf "%s %s\n", qps, lost }'
}

read -r o_qps o_lost <<<"$(run_dnsperf "$ours_port")"
read -r d_qps d_lost <<<"$(run_dnsperf "$dnsmasq_port")"
printf 'dns-vs-dnsmasq: %s queries per run, mix of served, unserved, AAAA and outside names\n' "$queries"
printf '%-28s ours %10.0f q/s lost %s | dnsmasq %10.0f q/s lost %s | q/s ratio %s (target >= 2.00)\n' \
  "queries" "$o_qps" "$o_lost" "$d_qps" "$d_lost" "$(bench_ratio "$o_qps" "$d_qps")"
