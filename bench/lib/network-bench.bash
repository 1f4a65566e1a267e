# Shared helpers of the network benchmark scripts (sourced, not run).

host_bin=build/bench/qm-network-bench-host

# Checks the programs a script needs (ending the script quietly without them),
# makes its scratch folder $work and arranges that the processes whose ids it adds
# to $pids are stopped, and the folder removed, when it ends.
bench_setup() {  # name programs...
  local name=$1 tool
  shift
  for tool in "$@" "$host_bin"; do
    if [ ! -x "$tool" ]; then
      echo "$name: $tool is missing (run scripts/install-deps and make build)"
      exit 0
    fi
  done
  work=$(mktemp -d "/tmp/qm-$name-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  exec 9>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Starts the bench host with the given options; it serves until descriptor 9 closes.
bench_start_host() {
  mkfifo "$work/hold"
  "$host_bin" "$@" < "$work/hold" > "$work/host.log" &
  pids+=($!)
  host_pid=$!
  exec 9>"$work/hold"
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
