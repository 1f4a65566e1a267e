#!/usr/bin/env bash
# The real quillmered's DNS responder beside dnsmasq.
#
# Target: at least 2.0 times dnsmasq's queries per second, with no query lost and
# every answer right: each question of the mix is asked once and its answer
# checked before and after the load, and each load run's response codes must be
# the mix's (three NOERROR to one NXDOMAIN for ours, apart from lost queries).
#
# The daemon runs as users run it (build/daemon/quillmered) on a scratch
# QM_STATE_DIR and free ports, with one project whose domain is bench.test;
# it and dnsmasq run on the same cores, dnsperf on others (the first line says
# which).
# dnsperf runs with 4 threads and 16 sockets, so that the client is not the limit;
# its processor use (cores busy over the run) is printed beside each side's rate.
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
source bench/lib/daemon-bench.bash
queries="${BENCH_QUERIES:-1000000}"
bench_setup dns-vs-dnsmasq /usr/sbin/dnsmasq /usr/bin/dnsperf "$daemon_bin" "$standin_swift"

printf '%s\n' "bench.test A" "unserved.test A" "bench.test AAAA" "example.com A" > "$work/queries"

# dnsmasq listens on TCP too and gives up when the TCP port is taken (connections
# of other programs come and go on this machine): it gets a few ports to try.
for _ in 1 2 3 4 5; do
  dnsmasq_port=$(bench_free_port udp)
  "${on_servers[@]}" /usr/sbin/dnsmasq --keep-in-foreground --user=root --conf-file=/dev/null --port="$dnsmasq_port" \
    --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --no-poll \
    --address=/bench.test/127.0.0.86 --address=/test/127.0.0.1 --log-facility=- 2>"$work/dnsmasq.log" &
  dnsmasq_pid=$!
  sleep 0.2
  if kill -0 "$dnsmasq_pid" 2>/dev/null; then
    pids+=("$dnsmasq_pid")
    break
  fi
done
daemon_start
project=$(daemon_call add "$(daemon_project bench)")
daemon_call domain "$project" bench.test false
ours_port=$QM_DNS_PORT
bench_wait_dns "$ours_port"
bench_wait_dns "$dnsmasq_port"
bench_say_cores "dnsmasq (one process, one thread)"

# Asks each question of the mix once and checks the daemon's answer: bench.test
# A 127.0.0.86, unserved.test A 127.0.0.1 (both TTL 60), bench.test AAAA no
# record, example.com NXDOMAIN.
check_answers() {  # port
  python3 - "$1" <<'PY'
import socket, struct, sys
port = int(sys.argv[1])
def ask(name, qtype):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    query = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + labels + struct.pack(">HH", qtype, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(query, ("127.0.0.1", port))
    answer = s.recv(512)
    ident, flags, qd, an = struct.unpack(">HHHH", answer[:8])
    if ident != 0x4242 or not flags & 0x8000 or answer[12:12 + len(labels) + 4] != query[12:]:
        sys.exit(f"dns-vs-dnsmasq: a malformed answer for {name}")
    rcode = flags & 0xF
    records = answer[12 + len(labels) + 4:]
    address = socket.inet_ntoa(records[-4:]) if an == 1 else None
    ttl = struct.unpack(">I", records[-10:-6])[0] if an == 1 else None
    return rcode, an, address, ttl
expected = {("bench.test", 1): (0, 1, "127.0.0.86", 60), ("unserved.test", 1): (0, 1, "127.0.0.1", 60),
            ("bench.test", 28): (0, 0, None, None), ("example.com", 1): (3, 0, None, None)}
for (name, qtype), want in expected.items():
    got = ask(name, qtype)
    if got != want:
        sys.exit(f"dns-vs-dnsmasq: wrong answer for {name} type {qtype}: {got}, expected {want}")
PY
}

run_dnsperf() {  # side port runs-through-the-file -> "completed seconds lost client-cpu-seconds"
  local out
  out=$( { TIMEFORMAT='cpu %U %S'; time "${on_load[@]}" /usr/bin/dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries" -n "$3" -T 4 -c 16 -q 200 2>&1; } 2>&1)
  # Ours answers the mix with three NOERROR to one NXDOMAIN (give or take the
  # queries lost on the way), nothing else.
  if [ "$1" = ours ] && ! awk '
      /Queries completed:/ { done = $3 }
      /Queries lost:/ { lost = $3 }
      /Response codes:/ { codes = $0 }
      END {
        noerror = codes ~ /NOERROR/ ? codes : ""; sub(/.*NOERROR /, "", noerror); noerror += 0
        nx = codes ~ /NXDOMAIN/ ? codes : ""; sub(/.*NXDOMAIN /, "", nx); nx += 0
        off = noerror - 3 * nx; if (off < 0) off = -off
        exit !(done > 0 && noerror + nx == done && off <= 3 * lost)
      }' <<<"$out"; then
    grep -E "Queries completed|Response codes" <<<"$out" >> "$work/wrong-codes"
  fi
  awk '
    /Queries completed:/ { done = $3 }
    /Run time \(s\):/ { seconds = $4 }
    /Queries lost:/ { lost = $3 }
    /^cpu / { cpu = $2 + $3 }
    END { printf "%s %s %s %s\n", done, seconds, lost, cpu }' <<<"$out"
}

check_answers "$ours_port"

# The machine's load changes while the benchmark runs: both sides take turns in
# short rounds (each starting every other round) and their rounds are added up.
rounds="${BENCH_ROUNDS:-4}"
per_round=$((queries / 4 / rounds))
o_done=0 o_seconds=0 o_lost=0 o_cpu=0 d_done=0 d_seconds=0 d_lost=0 d_cpu=0
sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
add() {  # side "completed seconds lost client-cpu"
  local done seconds lost cpu
  read -r done seconds lost cpu <<<"$2"
  if [ "$1" = ours ]; then
    o_done=$((o_done + done)) o_lost=$((o_lost + lost)) o_seconds=$(sum "$o_seconds" "$seconds") o_cpu=$(sum "$o_cpu" "$cpu")
  else
    d_done=$((d_done + done)) d_lost=$((d_lost + lost)) d_seconds=$(sum "$d_seconds" "$seconds") d_cpu=$(sum "$d_cpu" "$cpu")
  fi
}
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    add ours "$(run_dnsperf ours "$ours_port" "$per_round")"
    add dnsmasq "$(run_dnsperf dnsmasq "$dnsmasq_port" "$per_round")"
  else
    add dnsmasq "$(run_dnsperf dnsmasq "$dnsmasq_port" "$per_round")"
    add ours "$(run_dnsperf ours "$ours_port" "$per_round")"
  fi
done
o_qps=$(awk -v n="$o_done" -v s="$o_seconds" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
d_qps=$(awk -v n="$d_done" -v s="$d_seconds" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
check_answers "$ours_port"
cores() { awk -v c="$1" -v s="$2" 'BEGIN { printf "%.2f", (s > 0 ? c / s : 0) }'; }
ratio=$(bench_ratio "$o_qps" "$d_qps")
verdict=$(awk -v r="$ratio" -v l="$o_lost" 'BEGIN { print (r >= 2.0 && l == 0 ? "met" : "NOT met") }')
if [ -s "$work/wrong-codes" ]; then
  echo "dns-vs-dnsmasq: the daemon's response codes were not the mix's:"
  cat "$work/wrong-codes"
  verdict="NOT met (wrong answers)"
fi
printf 'dns-vs-dnsmasq: the real quillmered, %s queries per side in %s rounds, mix of served, unserved, AAAA and outside names, every answer checked\n' "$queries" "$rounds"
printf '%-28s ours %10.0f q/s lost %s (dnsperf %s cores) | dnsmasq %10.0f q/s lost %s (dnsperf %s cores) | q/s ratio %s (target >= 2.00): %s\n' \
  "queries" "$o_qps" "$o_lost" "$(cores "$o_cpu" "$o_seconds")" "$d_qps" "$d_lost" "$(cores "$d_cpu" "$d_seconds")" "$ratio" "$verdict"
daemon_call shutdown
