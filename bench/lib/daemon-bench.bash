# Shared helpers of the daemon benchmark scripts (sourced after network-bench.bash).

daemon_bin=${BENCH_DAEMON:-build/daemon/quillmered}  # BENCH_DAEMON: another build of it
standin_swift=build/tests/fixtures/swift-toolchain/swift

# Starts quillmered on a scratch state folder ($work/state unless named) and free
# ports, with the stand-in toolchain (version 5.10.1) on PATH; sets $daemon_pid
# and $toolchain. It runs on the servers' cores (bench_plan_cores), and sizes its
# thread pools by them.
daemon_start() {  # [state folder]
  local state=${1:-$work/state}
  export QM_STATE_DIR="$state" XDG_CONFIG_HOME="$work/config"
  export QM_DAEMON_SOCKET="$state/daemon.sock" QM_DAEMON_LOCK="$state/owner.lock"
  export QM_PROXY_HTTP_PORT=$(bench_free_port) QM_PROXY_TLS_PORT=$(bench_free_port) QM_DNS_PORT=$(bench_free_port udp)
  export QM_MAIL_PORT=$(bench_free_port)
  toolchain="$work/toolchain"
  mkdir -p "$toolchain/usr/bin" "$state"
  cp "$standin_swift" "$toolchain/usr/bin/swift"
  daemon_log="$state.log"
  PATH="$toolchain/usr/bin:$PATH" "${on_servers[@]}" "$daemon_bin" 2>"$daemon_log" &
  daemon_pid=$!
  pids+=($daemon_pid)
  for _ in $(seq 1 100); do
    grep -q "environment ready" "$daemon_log" && return 0
    sleep 0.05
  done
  echo "the daemon did not come up:" >&2
  cat "$daemon_log" >&2
  return 1
}

# A copy of the fixture project that asks for the stand-in toolchain; prints its folder.
daemon_project() {  # name
  local folder="$work/projects/$1"
  mkdir -p "$work/projects"
  cp -r tests/fixtures/projects/hello-vapor "$folder"
  echo 5.10.1 > "$folder/.swift-version"
  echo "$folder"
}

daemon_call() { python3 bench/lib/daemon-bench.py "$@"; }

# A TCP port on 127.0.0.1 that is free now and lies below the system's range of
# ephemeral ports, for a server that starts later in a script: a port from that
# range (bench_free_port's) can meanwhile become the local port of one of the
# many client connections a burst opens, and a server that cannot bind it fails.
daemon_server_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(max(1024, low - 12000), low)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
PY
}
