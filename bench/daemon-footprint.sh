#!/usr/bin/env bash
# Resident memory of the daemon, idle and after a burst, beside dnsmasq + nginx.
#
# Target: quillmered idle with its DNS responder, proxy, HTTPS listener, mail
# catcher and 10 registered projects (one with an HTTPS .test name, no server
# running) holds at most 7 MB (7,168 KiB) resident, and gives back what a burst
# took: after the burst and a few quiet seconds its resident size is back within
# 1,024 KiB of the idle figure measured before the burst.
#
# The peer, run side by side: a minimal dnsmasq (one .test address) plus nginx
# with one worker, an HTTP and an HTTPS listener and a proxied location; its
# figure is the resident sum of dnsmasq and nginx's master and worker. The ratio
# is ours over the peer's (lower is better).
#
# A sequence of bursts, each measured from where the last one settled, as an
# afternoon of work brings them: BENCH_MAILS messages (default 2,000, 10 KB each)
# from 10 parallel smtp-source sessions into the catcher followed by 20 listings
# of the mailbox over the socket; 3 s of wrk (64 connections) at the proxy's HTTP
# port with no server running and 50 HTTPS requests with curl; then, with the
# first project's server running, proxy load on it (3 s each: 512 keep-alive
# connections over HTTP, a new connection per request over HTTP at 64
# connections, 256 over HTTPS); large bodies: 1 MiB responses of a second
# project's server (an nginx serving a file) relayed at 256 connections for 3 s,
# over HTTP and over HTTPS, kept alive and a new connection each, every response
# checked to be that file (bench/lib/wrk-check.lua); 3 s of dnsperf (4
# threads) at the DNS responder; and a console flood (3 s of wrk straight at the
# server, every request a log line, with a log subscriber reading). Peak is the
# process's high-water mark over the burst; each burst's line gives the resident
# size after it, and how much of that is anonymous memory (heap, stacks: what
# the process itself holds, not pages of its program and libraries). The peer
# takes the same large-body bursts through its nginx in turn with ours (its
# proxy's location passes to the same file server), and each line shows the
# peer's resident and anonymous size as it stands after the burst. The last
# line is the figure of the target: the idle size after the whole sequence has
# settled.
#
# When the machine has 4 cores or more, the daemon (with the servers it starts)
# and the peer run pinned to the same half of them, the load generators on the
# other half.
#
# Every wait is bounded: a service that does not come up (the daemon, the peer,
# the first project's server) ends the run with a line saying which figure
# could not be taken and why, instead of waiting on.
#
# The daemon gives memory back once an interval of 2 s passes quietly after
# start-up or a burst. Right after that release its size dips for a moment: the
# code pages it dropped include some that its quiet timers touch again within the
# next interval. So each "idle" reading (before the first burst, and after each)
# is taken once the size has settled: at least 5 s after the burst, when three
# readings a second apart agree (at most 20 s). It keeps all its threads on one
# allocator arena; MALLOC_ARENA_MAX=64 in the environment restores the
# allocator's default (an arena per thread, up to 8 per core) for a comparison.
#
# Run: make bench, or bash bench/daemon-footprint.sh (after make build).
# Needs dnsmasq, nginx, openssl, smtp-source, wrk and curl (scripts/install-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
mails="${BENCH_MAILS:-2000}"
bench_setup daemon-footprint "$daemon_bin" "$standin_swift" /usr/sbin/dnsmasq /usr/sbin/nginx /usr/sbin/smtp-source \
  /usr/bin/openssl /usr/bin/wrk /usr/bin/curl /usr/bin/dnsperf
quiet=5

# Ends the run when a service it needs did not come up (called at the top level only).
cannot() {  # reason [log file]
  echo "daemon-footprint: could not be taken: $1"
  if [ -n "${2:-}" ] && [ -s "$2" ]; then tail -n 15 "$2" | sed 's/^/  log: /'; fi
  exit 1
}

# The servers (ours and the peer) on the cores bench_plan_cores chose for them,
# the load on the others.
pin_servers() {  # pids...: each thread of each, and what they start later
  local pid
  for pid in "$@"; do taskset -a -p -c "$bench_server_cpus" "$pid" >/dev/null; done
}
load() {  # command...: on the load generators' cores
  "${on_load[@]}" "$@"
}
rss_anon_kib() {  # pids... -> "resident anonymous" in KiB, summed
  local pid
  for pid in "$@"; do awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } END { print r + 0, a + 0 }' "/proc/$pid/status" 2>/dev/null; done |
    awk '{ r += $1; a += $2 } END { printf "%d %d\n", r, a }'
}

# The large bodies' server: an nginx serving a 1 MiB file, the second project's
# server for both proxies (neither side's figure counts it). It starts once that
# project is added: a project whose port something holds is given another.
mkdir -p "$work/www" "$work/backend"
head -c $((1024 * 1024)) /dev/urandom > "$work/www/1m.bin"
backend_port=$(daemon_server_port)
cat > "$work/backend/nginx.conf" <<CONF
user root; worker_processes 2; daemon off; pid nginx.pid; error_log stderr error;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; keepalive_requests 1000000;
  server { listen 127.0.0.1:$backend_port; root $work/www; }
}
CONF

# --- The peer: dnsmasq + nginx, doing the same jobs at their smallest.
# dnsmasq takes its port over UDP and TCP: one that is free for both.
peer_dns=$(python3 - <<'PY'
import socket, sys
for _ in range(1000):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", u.getsockname()[1]))
        print(u.getsockname()[1])
        break
    except OSError:
        pass
else:
    sys.exit("no port is free for both UDP and TCP")
PY
)
peer_http=$(bench_free_port)
peer_https=$(bench_free_port)
mkdir -p "$work/nginx"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=app1.test \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
cat > "$work/nginx/nginx.conf" <<CONF
user root; worker_processes 1; daemon off; pid nginx.pid; error_log stderr error;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$peer_http; listen 127.0.0.1:$peer_https ssl; server_name app1.test;
    ssl_certificate $work/nginx/cert.pem; ssl_certificate_key $work/nginx/key.pem;
    location / { proxy_pass http://127.0.0.1:$backend_port; }
  }
}
CONF
/usr/sbin/dnsmasq --keep-in-foreground --user=root --conf-file=/dev/null --port="$peer_dns" \
  --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --no-poll \
  --address=/test/127.0.0.1 --log-facility=- 2>"$work/dnsmasq.log" & pids+=($!)
dnsmasq_pid=$!
/usr/sbin/nginx -p "$work/nginx/" -c nginx.conf 2>"$work/nginx.log" & pids+=($!)
nginx_pid=$!
nginx_worker=""
for _ in $(seq 1 100); do nginx_worker=$(pgrep -P "$nginx_pid" | head -1) && break; sleep 0.05; done
peer_pids=("$dnsmasq_pid" "$nginx_pid" $nginx_worker)
pin_servers "${peer_pids[@]}"
bench_wait_dns "$peer_dns" || cannot "dnsmasq does not answer on port $peer_dns" "$work/dnsmasq.log"
bench_wait_tcp "$peer_https" || cannot "nginx does not listen on port $peer_https" "$work/nginx.log"
peer_sizing="dnsmasq (one .test address, no cache settings) + nginx (one worker, 1,024 connections, HTTP and HTTPS listeners, one proxied location, buffers as shipped)"

# --- Ours.
daemon_start || cannot "the daemon did not come up" "$work/state.log"
pin_servers "$daemon_pid"
first="" second=""
server_port=$(daemon_server_port)
for i in $(seq 1 10); do
  folder=$(daemon_project "app$i")
  port=""
  case $i in 1) port=$server_port ;; 2) port=$backend_port ;; esac
  [ -z "$port" ] || sed -i "s/^PORT=.*/PORT=$port/" "$folder/.env"
  id=$(daemon_call add "$folder") || cannot "the daemon did not add a project" "$daemon_log"
  [ -z "$port" ] || grep -q "^PORT=$port\$" "$folder/.env" || cannot "the project app$i was not given port $port"
  first=${first:-$id}
  [ "$i" -ne 2 ] || second=$id
done
daemon_call domain "$first" app1.test true || cannot "the daemon did not add a domain" "$daemon_log"
daemon_call domain "$second" app2.test true || cannot "the daemon did not add a domain" "$daemon_log"
/usr/sbin/nginx -p "$work/backend/" -c nginx.conf 2>"$work/backend.log" & pids+=($!)
bench_wait_tcp "$backend_port" || cannot "the file server (nginx) does not listen on port $backend_port" "$work/backend.log"
bench_wait_tcp "$QM_MAIL_PORT" || cannot "the mail catcher does not listen on port $QM_MAIL_PORT" "$daemon_log"

settled_rss_kib() {  # the daemon's resident size once three readings a second apart agree
  local last=-1 same=0 kib
  sleep "$quiet"
  for _ in $(seq 1 20); do
    kib=$(bench_rss_kib "$daemon_pid")
    if [ "$kib" = "$last" ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 2 ] && break
    last=$kib
    sleep 1
  done
  echo "$kib"
}
kib=$(settled_rss_kib)
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$daemon_pid/status")
private=$(awk '/^Private_(Clean|Dirty):/ { kib += $2 } END { print kib }' "/proc/$daemon_pid/smaps_rollup")
peer=$(bench_rss_kib "${peer_pids[@]}")
echo "daemon-footprint: quillmered idle, 10 projects, DNS + proxy + HTTPS + mail, ${threads} threads, ${private} KiB private"
echo "the peer: $peer_sizing; its figure is the resident sum of the three processes"
bench_say_cores "dnsmasq + nginx (one worker: the smallest peer for memory)"
printf '%-22s ours %6d KiB | dnsmasq + nginx %6d KiB | ratio %s (target <= 7168 KiB)\n' \
  "idle resident" "$kib" "$peer" "$(bench_ratio "$kib" "$peer")"
echo "largest mappings (KiB resident):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Rss:/ { rss[name == "" ? "[anonymous]" : name] += $2 }
     END { for (n in rss) printf "%8d  %s\n", rss[n], n }' "/proc/$daemon_pid/smaps" | sort -rn | head -6

# --- Bursts: each from idle, then a few quiet seconds. Each checks that it
# did its work (every mail accepted and listed, every request answered as it
# should be, every DNS question answered, log lines read) and says what it
# did; a burst that fell short makes the last figure "NOT met", whatever the
# memory.
short=()
# Bursts after which more than 1,024 KiB stayed.
kept_back=()
# With "peer:" before its command, the same work then runs through the peer
# (its command gets the peer's HTTP and HTTPS ports in place of ours).
burst() {  # label [peer:] command...
  local label=$1 before peak after anon on_peer="" peer_rss peer_anon
  shift
  if [ "$1" = peer: ]; then on_peer=1; shift; fi
  before=$(bench_rss_kib "$daemon_pid")
  echo 5 > "/proc/$daemon_pid/clear_refs"  # restarts the high-water mark
  : > "$work/burst-work"
  if [ -n "$on_peer" ]; then set -- "$@" "$QM_PROXY_HTTP_PORT" "$QM_PROXY_TLS_PORT"; fi
  if ! "$@" > "$work/burst-work"; then short+=("$label"); fi
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon_pid/status")
  after=$(settled_rss_kib)
  anon=$(awk '/^RssAnon:/ { print $2 }' "/proc/$daemon_pid/status")
  if [ -n "$on_peer" ] && ! "${@:1:$#-2}" "$peer_http" "$peer_https" > "$work/peer-work"; then
    short+=("$label (the peer)")
  fi
  read -r peer_rss peer_anon <<<"$(rss_anon_kib "${peer_pids[@]}")"
  local given_back=met
  # A daemon that is gone has no size: that is no figure, and not met.
  if ! [ "$after" -ge 0 ] 2>/dev/null || [ "$after" -gt $((before + 1024)) ]; then
    given_back="NOT met"
    kept_back+=("$label")
  fi
  printf '%-34s idle %6d KiB | peak %6d KiB | after %6d KiB, anon %5d KiB | ratio after/idle %s (target: after <= idle + 1024 KiB): %s | peer %s %6d KiB, anon %5d KiB\n' \
    "$label" "$before" "$peak" "$after" "$anon" "$(bench_ratio "$after" "$before")" "$given_back" \
    "$([ -n "$on_peer" ] && echo "after the same" || echo "idle meanwhile")" "$peer_rss" "$peer_anon"
  sed 's/^/  work: /' "$work/burst-work"
  if [ -n "$on_peer" ]; then sed 's/^/  the peer'"'"'s work: /' "$work/peer-work"; fi
}
# A response slower than wrk's 2 s under a loaded machine still counts as
# answered: what is measured is the memory the work leaves, not its speed.
wrk_run() {  # wrk arguments... -> "requests non-2xx socket-errors wrong-bodies"
  load timeout 60 /usr/bin/wrk --timeout 10s "$@" 2>&1 | awk '
    BEGIN { wrong = -1 }
    / requests in / { requests = $1 }
    /Non-2xx/ { other = $NF }
    /Socket errors/ { for (i = 3; i <= NF; i += 2) errors += $(i + 1) }
    /^checked / { wrong = $3 }
    END { printf "%d %d %d %d\n", requests, other, errors, wrong }'
}
# Every request of a wrk run answered 2xx (or, with "non-2xx", every one
# answered otherwise), none lost to a socket error; prints what it saw.
wrk_checked() {  # label 2xx|non-2xx wrk arguments...
  local label=$1 want=$2 requests other errors wrong
  shift 2
  read -r requests other errors wrong <<<"$(wrk_run "$@")"
  echo "$label: $requests requests, $other not 2xx, $errors socket errors"
  [ "$requests" -gt 0 ] && [ "$errors" -eq 0 ] || return 1
  if [ "$want" = 2xx ]; then [ "$other" -eq 0 ]; else [ "$other" -eq "$requests" ]; fi
}
# Every response of a wrk run a 200 with the bytes of $BENCH_BODY_FILE.
wrk_bodies() {  # label wrk arguments...
  local label=$1 requests other errors wrong
  shift
  read -r requests other errors wrong <<<"$(wrk_run -s bench/lib/wrk-check.lua "$@")"
  echo "$label: $requests responses, $wrong not a 200 with the file's bytes, $errors socket errors"
  [ "$requests" -gt 0 ] && [ "$errors" -eq 0 ] && [ "$wrong" -eq 0 ]
}
mail_burst() {
  local listed expected=$((mails < 500 ? mails : 500))
  if ! load timeout 300 /usr/sbin/smtp-source -s 10 -m "$mails" -l 10240 "127.0.0.1:$QM_MAIL_PORT" > "$work/smtp-source.log" 2>&1 ||
    [ -s "$work/smtp-source.log" ]; then
    echo "smtp-source did not send every mail: $(head -c 300 "$work/smtp-source.log")"
    return 1
  fi
  listed=$(daemon_call list-mail 20)
  # The mailbox keeps the newest 500.
  echo "$mails mails accepted, the mailbox lists $listed (expected $expected)"
  [ "$listed" -eq "$expected" ]
}
proxy_burst() {  # no server runs: every request is answered by the proxy itself, with its page
  local ok=0 statuses
  wrk_checked "HTTP with no server" non-2xx -t4 -c64 -d3s -H "Host: app1.test" "http://127.0.0.1:$QM_PROXY_HTTP_PORT/" || ok=1
  statuses=$(for _ in $(seq 1 50); do
    load curl -s --max-time 10 -o /dev/null -w '%{http_code}\n' --cacert "$QM_STATE_DIR/ssl/ca.pem" \
      --resolve "app1.test:$QM_PROXY_TLS_PORT:127.0.0.1" "https://app1.test:$QM_PROXY_TLS_PORT/"
  done | sort | uniq -c | tr -s ' \n' ' ')
  echo "HTTPS with no server: statuses${statuses}"
  [ "$statuses" = " 50 502 " ] || ok=1
  return "$ok"
}
server_proxy_burst() {  # the first project's server behind the proxy
  local tls="https://127.0.0.1:$QM_PROXY_TLS_PORT" ok=0
  wrk_checked "HTTP kept alive (c512)" 2xx -t4 -c512 -d3s -H "Host: app1.test" "http://127.0.0.1:$QM_PROXY_HTTP_PORT/hello" || ok=1
  wrk_checked "HTTP a connection each (c64)" 2xx -t4 -c64 -d3s -H "Host: app1.test" -H "Connection: close" \
    "http://127.0.0.1:$QM_PROXY_HTTP_PORT/hello" || ok=1
  wrk_checked "HTTPS kept alive (c256)" 2xx -t4 -c256 -d3s -H "Host: app1.test" "$tls/hello" || ok=1
  return "$ok"
}
dns_burst() {
  local sent completed
  printf '%s\n' "app1.test A" "unserved.test A" "app1.test AAAA" "example.com A" > "$work/queries"
  load timeout 60 /usr/bin/dnsperf -s 127.0.0.1 -p "$QM_DNS_PORT" -d "$work/queries" -l 3 -T 4 -c 16 -q 200 > "$work/dnsperf.log" 2>&1
  sent=$(awk '/Queries sent:/ { print $3 }' "$work/dnsperf.log")
  completed=$(awk '/Queries completed:/ { print $3 }' "$work/dnsperf.log")
  echo "${sent:-0} questions sent, ${completed:-0} answered"
  [ "${sent:-0}" -gt 0 ] && [ "${completed:-0}" -eq "${sent:-0}" ]
}
console_flood() {
  local ok=0 lines
  daemon_call follow-logs 4 > "$work/log-lines" &
  local reader=$!
  wrk_checked "straight at the server (c64)" 2xx -t4 -c64 -d3s "http://127.0.0.1:$server_port/hello" || ok=1
  wait "$reader" || ok=1
  lines=$(cat "$work/log-lines")
  echo "${lines:-0} log lines read by the subscriber"
  [ "${lines:-0}" -gt 0 ] || ok=1
  return "$ok"
}
# 1 MiB responses of the second project's server through a proxy, 256
# connections for 3 s, each response checked; the last two arguments are the
# proxy's HTTP and HTTPS ports (ours, then the peer's).
export BENCH_BODY_FILE="$work/www/1m.bin"
large_bodies() {  # http|https kept-alive|new http-port https-port
  local port=$3 close=()
  [ "$1" = http ] || port=$4
  [ "$2" = kept-alive ] || close=(-H "Connection: close")
  wrk_bodies "1 MiB over $1, $2" -t4 -c256 -d3s -H "Host: app2.test" "${close[@]}" "$1://127.0.0.1:$port/1m.bin"
}
burst "burst of $mails mails" mail_burst
burst "proxy burst" proxy_burst
started=$(daemon_call start "$first" 2>&1) || cannot "the first project's server did not start: $started" "$daemon_log"
bench_wait_tcp "$server_port" || cannot "the first project's server does not listen on port $server_port" "$daemon_log"
echo "with the first project's server running: $(settled_rss_kib) KiB idle"
burst "proxy burst to a server" server_proxy_burst
burst "1 MiB HTTP kept alive (c256)" peer: large_bodies http kept-alive
burst "1 MiB HTTP new conn. (c256)" peer: large_bodies http new
burst "1 MiB HTTPS kept alive (c256)" peer: large_bodies https kept-alive
burst "1 MiB HTTPS new conn. (c256)" peer: large_bodies https new
burst "DNS burst" dns_burst
burst "console flood" console_flood
after=$(settled_rss_kib)
reasons=()
if ! [ "$after" -le 7168 ] 2>/dev/null; then reasons+=("idle after the bursts above 7,168 KiB"); fi
if [ "${#kept_back[@]}" -gt 0 ]; then reasons+=("more than 1,024 KiB stayed after: ${kept_back[*]}"); fi
if [ "${#short[@]}" -gt 0 ]; then reasons+=("these bursts fell short of their work: ${short[*]}"); fi
verdict=met
if [ "${#reasons[@]}" -gt 0 ]; then verdict="NOT met: $(IFS=';'; echo "${reasons[*]}")"; fi
read -r peer_after peer_anon <<<"$(rss_anon_kib "${peer_pids[@]}")"
printf '%-22s ours %6d KiB | dnsmasq + nginx %6d KiB idle, %6d KiB after the same large bodies | ratio %s, %s (target <= 7168 KiB): %s\n' \
  "idle after the bursts" "$after" "$peer" "$peer_after" "$(bench_ratio "$after" "$peer")" \
  "$(bench_ratio "$after" "$peer_after")" "$verdict"
awk '/^Rss:/ { r = $2 } /^Anonymous:/ { a = $2 } /^Private_Dirty:/ { d = $2 }
     END { printf "  of it: anonymous %d KiB, file pages %d KiB (private dirty %d KiB) | the peer anonymous %d KiB\n", a, r - a, d, '"$peer_anon"' }' \
  "/proc/$daemon_pid/smaps_rollup"
echo "largest mappings after the bursts (KiB resident):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Rss:/ { rss[name == "" ? "[anonymous]" : name] += $2 }
     END { for (n in rss) printf "%8d  %s\n", rss[n], n }' "/proc/$daemon_pid/smaps" | sort -rn | head -6
daemon_call shutdown || true
