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
# with a worker per core the daemon may use (both run on the daemon's cores, the
# load of the bursts on others; the first line says which), an HTTP and an
# HTTPS listener and a proxied location; its
# figure is the resident sum of dnsmasq and nginx's master and workers. The ratio
# is ours over the peer's (lower is better).
#
# A sequence of bursts, each measured from where the last one settled, as an
# afternoon of work brings them: BENCH_MAILS messages (default 2,000, 10 KB each)
# from 10 parallel smtp-source sessions into the catcher followed by 20 listings
# of the mailbox over the socket; 3 s of wrk (64 connections) at the proxy's HTTP
# port with no server running and 50 HTTPS requests with curl; then, with the
# first project's server running, proxy load on it (3 s each: 512 keep-alive
# connections over HTTP, a new connection per request over HTTP at 64
# connections, 256 over HTTPS); 3 s of dnsperf (4
# threads) at the DNS responder; and a console flood (3 s of wrk straight at the
# server, every request a log line, with a log subscriber reading). Peak is the
# process's high-water mark over the burst. The last line is the figure of the
# target: the idle size after the whole sequence has settled.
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

# --- The peer: dnsmasq + nginx, doing the same jobs at their smallest.
# dnsmasq takes its port over UDP and TCP: one that is free for both.
peer_dns=$(python3 - <<'PY'
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", u.getsockname()[1]))
        print(u.getsockname()[1])
        break
    except OSError:
        pass
PY
)
peer_http=$(bench_free_port)
peer_https=$(bench_free_port)
mkdir -p "$work/nginx"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=app1.test \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
cat > "$work/nginx/nginx.conf" <<CONF
user root; worker_processes $bench_server_count; daemon off; pid nginx.pid; error_log stderr error;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$peer_http; listen 127.0.0.1:$peer_https ssl; server_name app1.test;
    ssl_certificate $work/nginx/cert.pem; ssl_certificate_key $work/nginx/key.pem;
    location / { proxy_pass http://127.0.0.1:9; }
  }
}
CONF
"${on_servers[@]}" /usr/sbin/dnsmasq --keep-in-foreground --user=root --conf-file=/dev/null --port="$peer_dns" \
  --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --no-poll \
  --address=/test/127.0.0.1 --log-facility=- 2>"$work/dnsmasq.log" & pids+=($!)
dnsmasq_pid=$!
"${on_servers[@]}" /usr/sbin/nginx -p "$work/nginx/" -c nginx.conf 2>"$work/nginx.log" & pids+=($!)
nginx_pid=$!
bench_wait_dns "$peer_dns"
bench_wait_tcp "$peer_https"
bench_say_cores "dnsmasq (one process) + nginx, $bench_server_count workers,"

# --- Ours.
export QM_MAIL_PORT=$(bench_free_port)
daemon_start
first=""
server_port=$(bench_free_port)
for i in $(seq 1 10); do
  folder=$(daemon_project "app$i")
  [ -n "$first" ] || sed -i "s/^PORT=.*/PORT=$server_port/" "$folder/.env"
  id=$(daemon_call add "$folder")
  first=${first:-$id}
done
daemon_call domain "$first" app1.test true
bench_wait_tcp "$QM_MAIL_PORT"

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
nginx_workers=$(pgrep -P "$nginx_pid" | tr "\n" " ")
# shellcheck disable=SC2086
peer=$(bench_rss_kib "$dnsmasq_pid" "$nginx_pid" $nginx_workers)
echo "daemon-footprint: quillmered idle, 10 projects, DNS + proxy + HTTPS + mail, ${threads} threads, ${private} KiB private"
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
burst() {  # label command...
  local label=$1 before peak after
  shift
  before=$(bench_rss_kib "$daemon_pid")
  echo 5 > "/proc/$daemon_pid/clear_refs"  # restarts the high-water mark
  : > "$work/burst-work"
  if ! "$@" > "$work/burst-work"; then short+=("$label"); fi
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon_pid/status")
  after=$(settled_rss_kib)
  printf '%-22s idle %6d KiB | peak %6d KiB | after %6d KiB | ratio after/idle %s (target: after <= idle + 1024 KiB)\n' \
    "$label" "$before" "$peak" "$after" "$(bench_ratio "$after" "$before")"
  sed 's/^/  work: /' "$work/burst-work"
}
wrk_run() {  # wrk arguments... -> "requests non-2xx socket-errors"
  "${on_load[@]}" /usr/bin/wrk "$@" 2>&1 | awk '
    / requests in / { requests = $1 }
    /Non-2xx/ { other = $NF }
    /Socket errors/ { for (i = 3; i <= NF; i += 2) errors += $(i + 1) }
    END { printf "%d %d %d\n", requests, other, errors }'
}
# Every request of a wrk run answered 2xx (or, with "non-2xx", every one
# answered otherwise), none lost to a socket error; prints what it saw.
wrk_checked() {  # label 2xx|non-2xx wrk arguments...
  local label=$1 want=$2 requests other errors
  shift 2
  read -r requests other errors <<<"$(wrk_run "$@")"
  echo "$label: $requests requests, $other not 2xx, $errors socket errors"
  [ "$requests" -gt 0 ] && [ "$errors" -eq 0 ] || return 1
  if [ "$want" = 2xx ]; then [ "$other" -eq 0 ]; else [ "$other" -eq "$requests" ]; fi
}
mail_burst() {
  local listed expected=$((mails < 500 ? mails : 500))
  if ! timeout 300 "${on_load[@]}" /usr/sbin/smtp-source -s 10 -m "$mails" -l 10240 "127.0.0.1:$QM_MAIL_PORT" > "$work/smtp-source.log" 2>&1 ||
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
    "${on_load[@]}" curl -s -o /dev/null -w '%{http_code}\n' --cacert "$QM_STATE_DIR/ssl/ca.pem" \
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
  "${on_load[@]}" /usr/bin/dnsperf -s 127.0.0.1 -p "$QM_DNS_PORT" -d "$work/queries" -l 3 -T 4 -c 16 -q 200 > "$work/dnsperf.log" 2>&1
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
burst "burst of $mails mails" mail_burst
burst "proxy burst" proxy_burst
daemon_call start "$first"
bench_wait_tcp "$server_port"
echo "with the first project's server running: $(settled_rss_kib) KiB idle"
burst "proxy burst to a server" server_proxy_burst
burst "DNS burst" dns_burst
burst "console flood" console_flood
after=$(settled_rss_kib)
verdict=$( [ "$after" -le 7168 ] && echo met || echo "NOT met")
if [ "${#short[@]}" -gt 0 ]; then verdict="NOT met: these bursts fell short of their work: ${short[*]}"; fi
printf '%-22s ours %6d KiB | dnsmasq + nginx %6d KiB | ratio %s (target <= 7168 KiB): %s\n' \
  "idle after the bursts" "$after" "$peer" "$(bench_ratio "$after" "$peer")" "$verdict"
echo "largest mappings after the bursts (KiB resident):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Rss:/ { rss[name == "" ? "[anonymous]" : name] += $2 }
     END { for (n in rss) printf "%8d  %s\n", rss[n], n }' "/proc/$daemon_pid/smaps" | sort -rn | head -6
daemon_call shutdown
