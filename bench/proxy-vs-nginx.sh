#!/usr/bin/env bash
# The real quillmered's reverse proxy beside nginx: more shapes than
# daemon-proxy-vs-nginx.sh.
#
# Target: with keep-alive (wrk -c100) through our proxy at least nginx's
# requests per second as a reverse proxy, and a p99 latency no worse than
# nginx's. Also reported: new connections per second (Connection: close),
# throughput of 10 MiB bodies, and resident memory with 1,000 idle connections.
#
# Both proxies relay to the same nginx serving static files on loopback; nginx as
# a proxy runs at its best: HTTP/1.1 with upstream keep-alive. Both are sized
# alike: nginx, its backend and the daemon on the same cores with a worker per
# core (the daemon sizes its threads by the cores it may run on), the load on
# other cores (the first line says which). Connection: close runs open their
# connections from several loopback addresses so that ports left in TIME_WAIT
# do not run out; a run that still could not open a connection is reported as
# not taken.
# Ours is the daemon as users run it (build/daemon/quillmered) on a scratch
# QM_STATE_DIR and free ports, one project with the domain bench.test pointing at
# the backend. Every response of the 1 KiB and 10 MiB runs is checked on both
# sides (status 200 and the file's bytes, bench/lib/wrk-check.lua).
#
# Run: make bench, or bash bench/proxy-vs-nginx.sh (after make build).
# Needs nginx and wrk (scripts/install-deps). BENCH_SECONDS sets each run's length.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
seconds="${BENCH_SECONDS:-10}"
bench_setup proxy-vs-nginx /usr/sbin/nginx /usr/bin/wrk "$daemon_bin" "$standin_swift"

mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/www/10m.bin"
backend_port=$(bench_free_port)
nginx_port=$(bench_free_port)

# The project is added while its port is free: the daemon keeps a free PORT of
# .env and moves a taken one.
daemon_start
folder=$(daemon_project bench)
sed -i "s/^PORT=.*/PORT=$backend_port/" "$folder/.env"
daemon_call domain "$(daemon_call add "$folder")" bench.test false
bench_start_nginx_pair "$backend_port" on "    listen 127.0.0.1:$nginx_port reuseport;"
ours_port=$QM_PROXY_HTTP_PORT
ours_pid=$daemon_pid
bench_wait_tcp "$backend_port"; bench_wait_tcp "$nginx_port"; bench_wait_tcp "$ours_port"
bench_say_cores "nginx, $bench_server_count workers (and its backend, $bench_server_count workers),"

run_wrk() {  # port path connections [extra header]; checks every response against the file
  BENCH_BODY_FILE="$work/www$2" bench_wrk "http://127.0.0.1:$1$2" "$3" "$seconds" ${4:+"$4"}
}

report() {  # label ours-line nginx-line
  read -r o_rps o_p99 o_bps o_wrong o_right _ <<<"$2"
  read -r n_rps n_p99 n_bps n_wrong n_right _ <<<"$3"
  local checked="checked $o_right + $n_right responses" exhausted
  if [ "$o_wrong" -ne 0 ] || [ "$o_right" -le 0 ]; then checked="NOT met: $o_wrong wrong responses of ours"; fi
  exhausted=$(bench_ports_exhausted "$2" "$3")
  if [ -n "$exhausted" ]; then checked="could not be taken: $exhausted"; fi
  printf '%-28s ours %10.0f req/s p99 %7.2f ms %9.1f MiB/s | nginx %10.0f req/s p99 %7.2f ms %9.1f MiB/s | req/s ratio %s, p99 ratio %s, throughput ratio %s (%s, %s wrong of nginx)\n' \
    "$1" "$o_rps" "$o_p99" "$(awk -v b="$o_bps" 'BEGIN{print b/1048576}')" \
    "$n_rps" "$n_p99" "$(awk -v b="$n_bps" 'BEGIN{print b/1048576}')" \
    "$(bench_ratio "$o_rps" "$n_rps")" "$(bench_ratio "$o_p99" "$n_p99")" "$(bench_ratio "$o_bps" "$n_bps")" "$checked" "$n_wrong"
}

echo "proxy-vs-nginx: the real quillmered, ${seconds}s per run, 1 KiB and 10 MiB static files behind both proxies, every response checked"
report "keep-alive 1 KiB (c100)" "$(run_wrk "$ours_port" /1k.bin 100)" "$(run_wrk "$nginx_port" /1k.bin 100)"
report "Connection: close 1 KiB" "$(run_wrk "$ours_port" /1k.bin 100 'Connection: close')" \
  "$(run_wrk "$nginx_port" /1k.bin 100 'Connection: close')"
report "10 MiB bodies (c8)" "$(run_wrk "$ours_port" /10m.bin 8)" "$(run_wrk "$nginx_port" /10m.bin 8)"

# Resident memory with 1,000 idle keep-alive connections, each after one request.
idle_rss() {  # port pids...
  local port=$1; shift
  local before after
  before=$(bench_rss_kib "$@")
  "${on_load[@]}" python3 - "$port" "$work/idle-ready" <<'PY' &
import socket, sys, time
port, flag = int(sys.argv[1]), sys.argv[2]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: bench.test\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 1024:
        got += s.recv(4096)
    conns.append(s)
open(flag, "w").close()
time.sleep(3)
PY
  local client=$!
  for _ in $(seq 1 600); do [ -e "$work/idle-ready" ] && break; sleep 0.05; done
  sleep 0.5
  after=$(bench_rss_kib "$@")
  wait "$client" || true
  rm -f "$work/idle-ready"
  echo "$before $after"
}
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')
read -r o_before o_after <<<"$(idle_rss "$ours_port" "$ours_pid")"
# shellcheck disable=SC2086
read -r n_before n_after <<<"$(idle_rss "$nginx_port" "$nginx_master" $nginx_workers)"
printf '%-28s ours %d KiB (%d KiB before) | nginx %d KiB (%d KiB before, master and workers) | ratio %s\n' \
  "RSS, 1000 idle connections" "$o_after" "$o_before" "$n_after" "$n_before" "$(bench_ratio "$o_after" "$n_after")"
daemon_call shutdown
