# Shared helpers of the network benchmark scripts (sourced, not run).

# Checks the programs a script needs (ending the script quietly without them),
# makes its scratch folder $work and arranges that the processes whose ids it adds
# to $pids are stopped, and the folder removed, when it ends.
bench_setup() {  # name programs...
  local name=$1 tool
  shift
  for tool in "$@"; do
    if [ ! -x "$tool" ]; then
      echo "$name: could not be taken on this machine: $tool is missing (run scripts/install-deps and make build)"
      exit 0
    fi
  done
  echo "$name: machine of $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  bench_plan_cores
  work=$(mktemp -d "/tmp/qm-$name-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

# Servers, ours and the peer, run sized alike: pinned to the same cores
# ($bench_server_cpus, $bench_server_count of them; BENCH_SERVER_CORES, default 2)
# with as many workers as those cores, and the load generators on as many
# other cores ($bench_load_cpus). On a machine without enough cores for both,
# servers and load share all of them ($bench_shared is 1). The cores come from
# the ones this script may run on.
bench_plan_cores() {
  local allowed want
  read -r -a allowed <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  want=${BENCH_SERVER_CORES:-2}
  if [ "${#allowed[@]}" -ge $((2 * want)) ]; then
    bench_load_cpus=$(IFS=,; echo "${allowed[*]:0:want}")
    bench_server_cpus=$(IFS=,; echo "${allowed[*]:want:want}")
    bench_server_count=$want bench_load_count=$want bench_shared=0
  else
    bench_load_cpus=$(IFS=,; echo "${allowed[*]}")
    bench_server_cpus=$bench_load_cpus
    bench_server_count=${#allowed[@]} bench_load_count=${#allowed[@]} bench_shared=1
  fi
  # Prefixes of a command that runs it on those cores ("${on_servers[@]}" nginx …
  # &: $! is the program's own id, taskset becoming it).
  on_servers=(taskset -c "$bench_server_cpus")
  on_load=(taskset -c "$bench_load_cpus")
}
# Says how the peer and ours run: "peer: nginx, 2 workers on cores 2,3;
# quillmered on cores 2,3; load on 0,1".
bench_say_cores() {  # peer-description [ours, default quillmered]
  local shared=""
  [ "$bench_shared" = 1 ] && shared=" (this machine has too few cores to part them: servers and load share them)"
  echo "peer: $1 on cores $bench_server_cpus; ${2:-quillmered} on cores $bench_server_cpus; load on $bench_load_cpus$shared"
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

bench_free_port() {  # a TCP (or, with "udp", UDP) port on 127.0.0.1 that was free a moment ago
  python3 - "${1:-tcp}" <<'PY'
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1:] == ["udp"] else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

bench_wait_tcp() {  # waits until something accepts on 127.0.0.1:$1
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

bench_ratio() {  # $1 / $2 with two decimals
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'
}

bench_rss_kib() {  # resident memory of the given pids, summed, in KiB
  local total=0 pid kib
  for pid in "$@"; do
    kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

bench_wait_dns() {  # waits until 127.0.0.1:$1 answers a DNS question over UDP
  python3 - "$1" <<'PY'
import socket, sys, time
query = bytes.fromhex("abcd01000001000000000000") + b"\x01a\x04test\x00\x00\x01\x00\x01"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.1)
for _ in range(100):
    s.sendto(query, ("127.0.0.1", int(sys.argv[1])))
    try:
        s.recv(512)
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit("nothing answers DNS on port " + sys.argv[1])
PY
}

# wrk's summary of one run as "requests/s p99-in-ms bytes/s wrong right
# connect-errors" (a wrk thread per load core, on those cores; a response may
# take up to 30 s, as 512 connections of 1 MiB bodies on two cores do, and
# counts in the latency rather than as lost).
# With BENCH_BODY_FILE set every response is checked (status 200 and that file's
# bytes as the body, bench/lib/wrk-check.lua): `right` counts those that were,
# `wrong` the others plus non-2xx answers and socket errors (details to stderr).
# Without it `right` is -1 and `wrong` counts non-2xx answers and socket errors.
# `connect-errors` counts the connections that could not be opened (among the
# wrong ones): with a connection per request, local ports left in TIME_WAIT run
# out on a narrow ip_local_port_range, so wrk's connections leave from several
# loopback addresses (bench/tools/qm-spread-sources.c) and the scripts report
# a run with connect errors as not taken (bench_ports_exhausted).
bench_spread_sources=build/bench/libqm-spread-sources.so
bench_wrk() {  # url connections seconds [extra header]
  local out preload=""
  [ -e "$bench_spread_sources" ] && preload=$PWD/$bench_spread_sources
  out=$(LD_PRELOAD=$preload "${on_load[@]}" /usr/bin/wrk -t"$bench_load_count" -c"$2" -d"$3s" --timeout 30s --latency -H 'Host: bench.test' ${4:+-H "$4"} \
    ${BENCH_BODY_FILE:+-s bench/lib/wrk-check.lua} "$1" 2>&1)
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    function bytes(v) { n = v + 0; if (v ~ /KB$/) n *= 1024; if (v ~ /MB$/) n *= 1048576; if (v ~ /GB$/) n *= 1073741824; return n }
    BEGIN { right = -1; wrong = 0; connect = 0 }
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /Transfer\/sec:/ { bps = bytes($2) }
    /^checked / { right = $2; wrong += $3; if ($3 > 0) errors = errors " " $3 " wrong bodies or statuses" }
    /Non-2xx/ { wrong += $NF; errors = errors " " $0 }
    /Socket errors/ { for (i = 3; i <= NF; i += 2) { wrong += $(i + 1); if ($i == "connect") connect = $(i + 1) + 0 }; errors = errors " " $0 }
    END { printf "%s %s %s %d %d %d\n", rps, p99, bps, wrong, right, connect; if (errors != "") print "wrk:" errors > "/dev/stderr" }
  ' <<<"$out"
}

# Empty when the wrk summary lines opened every connection; else why the run's
# figure is not taken.
bench_ports_exhausted() {  # wrk-lines...
  local line connect total=0
  for line in "$@"; do
    read -r _ _ _ _ _ connect _ <<<"$line"
    total=$((total + ${connect:-0}))
  done
  [ "$total" -eq 0 ] && return 0
  echo "not taken: $total connections could not be opened (local ports exhausted? ip_local_port_range $(tr '\t' '-' </proc/sys/net/ipv4/ip_local_port_range))"
}

# The nginx pair of the proxy benchmarks: a backend serving $work/www on
# 127.0.0.1:backend-port, and nginx as a reverse proxy in front of it at its best (a
# worker per server core, on those cores, HTTP/1.1 with upstream keep-alive). `server-lines` go into the
# proxy's server block (its listen lines, TLS settings). Sets $nginx_master, the
# proxy's master process.
bench_start_nginx_pair() {  # backend-port tcp_nopush(on|off) server-lines
  local common="user root; worker_processes $bench_server_count; daemon off; pid nginx.pid; error_log stderr error;
events { worker_connections 8192; }"
  mkdir -p "$work/backend" "$work/nginx-proxy"
  cat > "$work/backend/nginx.conf" <<CONF
$common
http {
  access_log off; sendfile on; tcp_nopush $2; keepalive_requests 1000000;
  server { listen 127.0.0.1:$1 reuseport; root $work/www; }
}
CONF
  cat > "$work/nginx-proxy/nginx.conf" <<CONF
$common
http {
  access_log off; keepalive_requests 1000000;
  upstream backend { server 127.0.0.1:$1; keepalive 256; keepalive_requests 1000000; }
  server {
$3
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
  "${on_servers[@]}" /usr/sbin/nginx -p "$work/backend/" -c nginx.conf & pids+=($!)
  "${on_servers[@]}" /usr/sbin/nginx -p "$work/nginx-proxy/" -c nginx.conf & pids+=($!)
  nginx_master=$!
}

# nginx's stream relay, a byte relay (no HTTP, a connection to the backend for
# each client connection; a worker per server core, on those cores), on a free port in front of 127.0.0.1:backend-port.
# Needs its module (package libnginx-mod-stream). Sets $stream_port and
# $stream_master, the relay's master process.
bench_stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
bench_start_stream_relay() {  # backend-port
  stream_port=$(bench_free_port)
  mkdir -p "$work/nginx-stream"
  cat > "$work/nginx-stream/nginx.conf" <<CONF
load_module $bench_stream_module;
user root; worker_processes $bench_server_count; daemon off; pid nginx.pid; error_log stderr error;
events { worker_connections 8192; }
stream { server { listen 127.0.0.1:$stream_port reuseport; proxy_pass 127.0.0.1:$1; } }
CONF
  "${on_servers[@]}" /usr/sbin/nginx -p "$work/nginx-stream/" -c nginx.conf & pids+=($!)
  stream_master=$!
  bench_wait_tcp "$stream_port"
}
