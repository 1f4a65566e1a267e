#!/usr/bin/env bash
# The reverse proxy as quillmered runs it, beside nginx.
#
# Target: through the real daemon (its connection threads, its request log and its
# DNS responder as shipped), keep-alive requests per second (wrk -c100) at
# least nginx's, with a p99 latency no worse than nginx's, over plain HTTP and over
# HTTPS, every response a 200 with the file's bytes (bench/lib/wrk-check.lua
# checks each one on both sides; a wrong one of ours fails the figure). The same
# over a new client connection per request (Connection: close) at 64 and 512
# connections; kept alive at 512 connections, plain and HTTPS; and 1 MiB bodies
# over HTTPS at 512 connections, kept alive and a new connection each, and over
# plain HTTP kept alive (c100); each shape with each side's processor time per
# 1,000 requests (target: at most nginx's). A new connection each and plain
# keep-alive at 512 are also set beside nginx's stream relay, when its module is
# installed: a byte relay like ours, which like ours opens a connection to the
# backend for each client connection. Also reported,
# without a target: the DNS queries per second the daemon
# answers while HTTPS load runs beside those it answers idle (DNS and commands
# share the daemon's main thread, which proxy connections leave alone), and the
# daemon's resident memory with 900 TLS handshakes left half-open (the client's
# hello sent, the rest never) and after they closed, beside nginx's.
#
# Both proxies front one nginx serving a 1 KiB file (and a 1 MiB one) that writes a response's head
# and body in two sends (sendfile without TCP_NOPUSH), as application servers do.
# nginx runs as a reverse proxy at its best: upstream keep-alive and the daemon's
# own certificate for HTTPS. Both are sized alike: nginx, its backend and the
# daemon run on the same cores with a worker per core (the daemon sizes its
# threads by the cores it may run on), the load on other cores (the first line
# says which; bench/lib/network-bench.bash). The connection-per-request shapes
# open their connections from several loopback addresses so that ports left in
# TIME_WAIT do not run out; a run that still could not open a connection is
# reported as not taken.
#
# The daemon runs on a scratch QM_STATE_DIR with its proxy and DNS ports moved to
# free ones; one project with the HTTPS domain bench.test points at the backend.
#
# Run: make bench, or bash bench/daemon-proxy-vs-nginx.sh (after make build).
# Needs nginx, wrk and dnsperf (scripts/install-deps). BENCH_SECONDS sets each run's
# length; BENCH_ONLY=new-c64 runs only a new connection per request at 64
# connections (ours, nginx's, the stream relay's), for turns of several builds.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
seconds="${BENCH_SECONDS:-10}"
bench_setup daemon-proxy-vs-nginx /usr/sbin/nginx /usr/bin/wrk /usr/bin/dnsperf "$daemon_bin" "$standin_swift"
daemon_start

# The project, its server port being the backend's, with an HTTPS domain.
backend_port=$(bench_free_port)
folder=$(daemon_project bench)
sed -i "s/^PORT=.*/PORT=$backend_port/" "$folder/.env"
project=$(daemon_call add "$folder")
daemon_call domain "$project" bench.test true
certificate="$QM_STATE_DIR/ssl/server/server-cert.pem"
key="$QM_STATE_DIR/ssl/server/server-key.pem"
for _ in $(seq 1 400); do [ -s "$certificate" ] && [ -s "$key" ] && break; sleep 0.05; done

mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c $((1024 * 1024)) /dev/urandom > "$work/www/1m.bin"
nginx_port=$(bench_free_port)
nginx_tls_port=$(bench_free_port)
bench_start_nginx_pair "$backend_port" off "    listen 127.0.0.1:$nginx_port reuseport;
    listen 127.0.0.1:$nginx_tls_port ssl reuseport;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $certificate;
    ssl_certificate_key $key;"
for port in "$backend_port" "$nginx_port" "$nginx_tls_port" "$QM_PROXY_HTTP_PORT" "$QM_PROXY_TLS_PORT"; do
  bench_wait_tcp "$port"
done
bench_wait_dns "$QM_DNS_PORT"
bench_say_cores "nginx, $bench_server_count workers (and its backend, $bench_server_count workers),"

report() {  # label ours-line nginx-line
  read -r o_rps o_p99 _ o_wrong o_right _ <<<"$2"
  read -r n_rps n_p99 _ n_wrong n_right _ <<<"$3"
  local rps_ratio p99_ratio verdict=met exhausted
  rps_ratio=$(bench_ratio "$o_rps" "$n_rps")
  p99_ratio=$(bench_ratio "$o_p99" "$n_p99")
  awk -v r="$rps_ratio" -v p="$p99_ratio" 'BEGIN { exit !(r >= 1.0 && p <= 1.0) }' || verdict="NOT met"
  # A run counts only when both sides answered every request right.
  if [ "$n_wrong" -ne 0 ] || [ "$n_right" -le 0 ]; then verdict="NOT met: nginx answered $n_wrong wrongly, no comparison"; fi
  if [ "$o_wrong" -ne 0 ] || [ "$o_right" -le 0 ]; then verdict="NOT met: $o_wrong wrong responses of ours"; fi
  exhausted=$(bench_ports_exhausted "$2" "$3")
  if [ -n "$exhausted" ]; then verdict="could not be taken: $exhausted"; fi
  printf '%-30s quillmered %9.0f req/s p99 %7.2f ms | nginx %9.0f req/s p99 %7.2f ms | req/s ratio %s (target >= 1.00), p99 ratio %s (target <= 1.00): %s (checked %d + %d responses, %d wrong of nginx)\n' \
    "$1" "$o_rps" "$o_p99" "$n_rps" "$n_p99" "$rps_ratio" "$p99_ratio" "$verdict" "$o_right" "$n_right" "$n_wrong"
}

echo "daemon-proxy-vs-nginx: ${seconds}s per run, a 1 KiB file behind quillmered's proxy and behind nginx, every response checked"
export BENCH_BODY_FILE="$work/www/1k.bin"
if [ "${BENCH_ONLY:-}" != new-c64 ]; then
report "keep-alive HTTP (c100)" \
  "$(bench_wrk "http://127.0.0.1:$QM_PROXY_HTTP_PORT/1k.bin" 100 "$seconds")" \
  "$(bench_wrk "http://127.0.0.1:$nginx_port/1k.bin" 100 "$seconds")"
report "keep-alive HTTPS (c100)" \
  "$(bench_wrk "https://127.0.0.1:$QM_PROXY_TLS_PORT/1k.bin" 100 "$seconds")" \
  "$(bench_wrk "https://127.0.0.1:$nginx_tls_port/1k.bin" 100 "$seconds")"
fi


# A new client connection per request (Connection: close), at 64 and 512
# connections, with each side's processor time per 1,000 requests (the daemon's
# process; nginx's master and workers, the proxying nginx only).
cpu_ticks() {  # pids... -> user + system clock ticks, summed
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done
  echo "$total"
}
nginx_proxy_pids() { echo "$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"; }
measured_wrk() {  # url connections header|"" pids... -> "rps p99 bps wrong right ms-cpu-per-1000"
  local url=$1 connections=$2 header=$3 before after line
  shift 3
  before=$(cpu_ticks "$@")
  line=$(bench_wrk "$url" "$connections" "$seconds" ${header:+"$header"})
  after=$(cpu_ticks "$@")
  read -r rps _ <<<"$line"
  echo "$line $(awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v r="$rps" -v s="$seconds" \
    'BEGIN { printf "%.2f", (r > 0 ? t * 1000 / hz / (r * s / 1000) : 0) }')"
}
cpu_line() {  # label ours-line peer-line peer-name
  local o_cpu p_cpu
  read -r _ _ _ _ _ _ o_cpu <<<"$2"
  read -r _ _ _ _ _ _ p_cpu <<<"$3"
  printf '%-30s quillmered %.2f ms | %s %.2f ms processor time per 1,000 requests | ratio %s (target <= 1.00)\n' \
    "  CPU, $1" "$o_cpu" "$4" "$p_cpu" "$(bench_ratio "$o_cpu" "$p_cpu")"
}
# One shape through both proxies: its requests per second and p99, then each
# side's processor time per 1,000 requests.
shape() {  # label scheme file connections header|""
  local label=$1 port nginx ours theirs
  if [ "$2" = https ]; then port=$QM_PROXY_TLS_PORT nginx=$nginx_tls_port; else port=$QM_PROXY_HTTP_PORT nginx=$nginx_port; fi
  export BENCH_BODY_FILE="$work/www/$3"
  ours=$(measured_wrk "$2://127.0.0.1:$port/$3" "$4" "$5" "$daemon_pid")
  # shellcheck disable=SC2046
  theirs=$(measured_wrk "$2://127.0.0.1:$nginx/$3" "$4" "$5" $(nginx_proxy_pids))
  report "$label" "$ours" "$theirs"
  cpu_line "$label" "$ours" "$theirs" nginx
  shape_ours=$ours
}
# nginx's stream relay, a byte relay like ours (no HTTP, a connection to the
# backend for each client connection), when its module is installed: the
# like-for-like peer for the shapes nginx's HTTP proxy wins by reusing upstream
# connections, and for processor time.
stream_module=$bench_stream_module
stream_port=""
if [ -e "$stream_module" ]; then bench_start_stream_relay "$backend_port"; fi
# Our last shape's figures beside the stream relay's in the same shape.
beside_relay() {  # label connections header|""
  if [ -z "$stream_port" ]; then
    echo "  beside nginx's stream relay: could not be taken: nginx's stream module is not installed ($stream_module, package libnginx-mod-stream)"
    return
  fi
  local relay
  export BENCH_BODY_FILE="$work/www/1k.bin"
  # shellcheck disable=SC2046
  relay=$(measured_wrk "http://127.0.0.1:$stream_port/1k.bin" "$2" "$3" $stream_master $(pgrep -P "$stream_master" | tr '\n' ' '))
  report "$1, stream relay" "$shape_ours" "$relay"
  cpu_line "$1" "$shape_ours" "$relay" "nginx stream relay"
}

for connections in 64 512; do
  shape "new connection each (c$connections)" http 1k.bin "$connections" "Connection: close"
  beside_relay "new connection each (c$connections)" "$connections" "Connection: close"
  # BENCH_ONLY=new-c64: this shape alone (for side-by-side turns of two builds).
  if [ "${BENCH_ONLY:-}" = new-c64 ]; then
    daemon_call shutdown
    exit 0
  fi
done

# Keep-alive at 512 connections, plain and HTTPS; the plain shape beside the
# stream relay as well.
shape "keep-alive HTTP (c512)" http 1k.bin 512 ""
beside_relay "keep-alive HTTP (c512)" 512 ""
shape "keep-alive HTTPS (c512)" https 1k.bin 512 ""

# Large bodies: 1 MiB over HTTPS at 512 connections, kept alive and a new
# connection each; and over plain HTTP kept alive.
shape "HTTPS 1 MiB keep-alive (c512)" https 1m.bin 512 ""
shape "HTTPS 1 MiB new conn. (c512)" https 1m.bin 512 "Connection: close"
shape "keep-alive 1 MiB (c100)" http 1m.bin 100 ""
unset BENCH_BODY_FILE

# DNS while the proxy is busy: the responder shares the daemon's main thread.
printf '%s\n' "bench.test A" "unserved.test A" > "$work/queries"
dns_qps() {
  "${on_load[@]}" /usr/bin/dnsperf -s 127.0.0.1 -p "$QM_DNS_PORT" -d "$work/queries" -l 5 -T 2 -c 4 -q 100 2>&1 |
    awk '/Queries per second:/ { print $4 }'
}
idle_qps=$(dns_qps)
bench_wrk "https://127.0.0.1:$QM_PROXY_TLS_PORT/1k.bin" 100 7 >/dev/null &
load=$!
sleep 1
busy_qps=$(dns_qps)
wait "$load" || true
printf '%-30s idle %9.0f q/s | under HTTPS load %9.0f q/s | ratio %s\n' \
  "daemon DNS" "$idle_qps" "$busy_qps" "$(bench_ratio "$busy_qps" "$idle_qps")"

# Memory of pending handshakes: 900 clients each send their TLS hello and stop
# there; then they all close.
pending_rss() {  # port pids...
  local port=$1; shift
  local before during after
  before=$(bench_rss_kib "$@")
  "${on_load[@]}" python3 - "$port" "$work/pending-ready" "$work/pending-close" <<'PY' &
import os, socket, ssl, sys, time
port, ready, close = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
conns = []
for _ in range(900):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    t = context.wrap_socket(s, do_handshake_on_connect=False, server_hostname="bench.test")
    try:
        t.do_handshake()  # sends the hello; the answer is never read
    except ssl.SSLWantReadError:
        pass
    conns.append(t)
open(ready, "w").close()
for _ in range(200):
    if os.path.exists(close):
        break
    time.sleep(0.05)
for s in conns:
    s.close()
PY
  local client=$!
  for _ in $(seq 1 600); do [ -e "$work/pending-ready" ] && break; sleep 0.05; done
  sleep 0.5
  during=$(bench_rss_kib "$@")
  touch "$work/pending-close"
  wait "$client" || true
  sleep 1.5
  after=$(bench_rss_kib "$@")
  rm -f "$work/pending-ready" "$work/pending-close"
  echo "$before $during $after"
}
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')
read -r o_before o_during o_after <<<"$(pending_rss "$QM_PROXY_TLS_PORT" "$daemon_pid")"
# shellcheck disable=SC2086
read -r n_before n_during n_after <<<"$(pending_rss "$nginx_tls_port" "$nginx_master" $nginx_workers)"
printf '%-30s quillmered %d KiB (%d KiB before, %d KiB after they closed) | nginx %d KiB (%d KiB before, %d KiB after, master and workers) | growth ratio %s\n' \
  "RSS, 900 pending handshakes" "$o_during" "$o_before" "$o_after" "$n_during" "$n_before" "$n_after" \
  "$(bench_ratio "$((o_during - o_before))" "$((n_during - n_before))")"

daemon_call shutdown
