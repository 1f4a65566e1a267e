#!/usr/bin/env bash
# The real quillmered's socket: ping round trips beside Redis's PING, and the
# `status` command with 50 projects.
#
# Targets:
#   - ping round trips over 16 connections: at least 1.2 times redis-server's PING
#     rate with 16 clients (redis-benchmark); over 1 connection reported beside it;
#   - `status` with 50 registered projects, on 1 and on 16 connections: replies per
#     second and the time each reply takes, and how the rate scales from 1 to 16
#     connections: 16 connections at least 4 times one connection's rate (the
#     peer is the daemon itself on one connection; medians of BENCH_ROUNDS runs,
#     taken in turns). The daemon makes the status once and shares it until
#     something it shows changes; a connection's socket reads and writes run on
#     the daemon's connection threads, so that the rate grows with those threads
#     rather than stopping at what its main thread can do. The client drives each
#     connection from a thread of its own and checks every reply cheaply (see
#     bench/tools/qm-daemon-load.cpp); its processor time per reply is printed
#     beside the daemon's, so that a client at its limit shows.
#
# The daemon runs as users run it (build/daemon/quillmered) on a scratch
# QM_STATE_DIR, its own socket and free ports; it and redis-server (with an I/O
# thread per core) run on the same cores, the clients on others (the first line
# says which). Every reply is decoded and checked
# (a pong for each ping, 50 projects in each status) by build/bench/qm-daemon-load,
# which, like redis-benchmark, drives all its connections from one thread and
# sends each connection's next request once the last was answered. Both clients'
# processor time is shown, so that a client at its limit shows.
# Each ping figure is the best of BENCH_ROUNDS (3) runs per side, taken in turns.
#
# Run: make bench, or bash bench/daemon-socket.sh (after make build).
# Needs redis-server and redis-benchmark (scripts/install-deps). BENCH_PINGS sets
# the round trips per run.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
load_bin=build/bench/qm-daemon-load
pings="${BENCH_PINGS:-100000}"
rounds="${BENCH_ROUNDS:-3}"
bench_setup daemon-socket "$daemon_bin" "$standin_swift" "$load_bin" /usr/bin/redis-server /usr/bin/redis-benchmark

"${on_servers[@]}" /usr/bin/redis-server --port 0 --unixsocket "$work/redis.sock" --save "" --appendonly no --dir "$work" \
  --io-threads "$bench_server_count"   >"$work/redis.log" 2>&1 & pids+=($!)
redis_pid=$!
for _ in $(seq 1 100); do [ -S "$work/redis.sock" ] && break; sleep 0.05; done

daemon_start
for i in $(seq 1 50); do daemon_call add "$(daemon_project "app$i")" >/dev/null; done
bench_say_cores "redis-server, $bench_server_count I/O threads,"

# Requests per second and the client's processor seconds of one redis-benchmark run.
redis_ping() {  # clients requests
  local out rps
  out=$( { TIMEFORMAT='cpu %U %S'; time "${on_load[@]}" /usr/bin/redis-benchmark -s "$work/redis.sock" -t ping_mbulk -c "$1" -n "$2" -q 2>&1; } 2>&1 | tr '\r' '\n')
  rps=$(awk '/PING_MBULK:/ { v = $2 } END { print v + 0 }' <<<"$out")
  awk -v r="$rps" '/^cpu / { printf "%s %.3f\n", r, $2 + $3 }' <<<"$out"
}
ours_ping() {  # connections requests-per-connection
  "${on_load[@]}" "$load_bin" ping "$1" "$2"
}

best() {  # "rate ... " lines -> the line with the highest rate
  sort -k1,1nr | head -1
}
r1=() r16=() o1=() o16=()
for _ in $(seq 1 "$rounds"); do
  r1+=("$(redis_ping 1 "$pings")")
  o1+=("$(ours_ping 1 "$pings")")
  o16+=("$(ours_ping 16 $((pings / 16)))")
  r16+=("$(redis_ping 16 "$pings")")
done
read -r r1_rps r1_cpu <<<"$(printf '%s\n' "${r1[@]}" | best)"
read -r o1_rps o1_us o1_cpu _ <<<"$(printf '%s\n' "${o1[@]}" | best)"
read -r r16_rps r16_cpu <<<"$(printf '%s\n' "${r16[@]}" | best)"
read -r o16_rps o16_us o16_cpu _ <<<"$(printf '%s\n' "${o16[@]}" | best)"

verdict() {  # ratio target
  awk -v r="$1" -v t="$2" 'BEGIN { print (r >= t ? "met" : "NOT met") }'
}
echo "daemon-socket: the real quillmered over its Unix-domain socket beside redis-server, best of $rounds runs per side, every reply checked"
ratio1=$(bench_ratio "$o1_rps" "$r1_rps")
ratio16=$(bench_ratio "$o16_rps" "$r16_rps")
printf '%-34s quillmered %8.0f/s (client %.2f s cpu) | redis PING %8.0f/s (client %.2f s cpu) | ratio %s (reported)\n' \
  "ping, 1 connection" "$o1_rps" "$o1_cpu" "$r1_rps" "$r1_cpu" "$ratio1"
printf '%-34s quillmered %8.0f/s (client %.2f s cpu) | redis PING %8.0f/s (client %.2f s cpu) | ratio %s (target >= 1.20): %s\n' \
  "ping, 16 connections" "$o16_rps" "$o16_cpu" "$r16_rps" "$r16_cpu" "$ratio16" "$(verdict "$ratio16" 1.2)"

# `status` with 50 projects: every reply lists them all. Beside the rates, the
# daemon's own processor time per reply (all its threads), which the machine's
# load does not change much.
status_runs=$((pings / 20))
daemon_ticks() { awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat"; }
daemon_us_per() {  # ticks-before ticks-after replies
  awk -v b="$1" -v a="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (a - b) * 1e6 / hz / n }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
s1=() s16=() d1=() d16=() c1=() c16=() l1=() l16=() loads=()
for _ in $(seq 1 "$rounds"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  t0=$(daemon_ticks)
  read -r rps us _ client_us <<<"$("${on_load[@]}" "$load_bin" status 1 "$status_runs" 50 1)"
  t1=$(daemon_ticks)
  s1+=("$rps") l1+=("$us") c1+=("$client_us") d1+=("$(daemon_us_per "$t0" "$t1" "$status_runs")")
  read -r rps us _ client_us <<<"$("${on_load[@]}" "$load_bin" status 16 $((status_runs / 16)) 50 16)"
  t2=$(daemon_ticks)
  s16+=("$rps") l16+=("$us") c16+=("$client_us") d16+=("$(daemon_us_per "$t1" "$t2" $((status_runs / 16 * 16)))")
done
m() { printf '%s\n' "$@" | median; }
ratios=()
for i in "${!s1[@]}"; do ratios+=("$(bench_ratio "${s16[$i]}" "${s1[$i]}")"); done
scaling=$(m "${ratios[@]}")
printf '%-34s %8.0f replies/s, %7.1f us per reply (client %s us cpu per reply, daemon %s us cpu per reply)\n' \
  "status, 50 projects, 1 connection" "$(m "${s1[@]}")" "$(m "${l1[@]}")" "$(m "${c1[@]}")" "$(m "${d1[@]}")"
printf '%-34s %8.0f replies/s, %7.1f us per reply (client %s us cpu per reply, daemon %s us cpu per reply)\n' \
  "status, 50 projects, 16 connections" "$(m "${s16[@]}")" "$(m "${l16[@]}")" "$(m "${c16[@]}")" "$(m "${d16[@]}")"
printf '%-34s %s (per round: %s; medians of %s rounds at load average %s) (target >= 4.00): %s\n' \
  "status, 16 over 1 connection" "$scaling" "${ratios[*]}" "$rounds" "$(m "${loads[@]}")" "$(verdict "$scaling" 4)"
daemon_call shutdown
