#!/usr/bin/env bash
# A new connection per request through several builds of quillmered, side by
# side: each turn runs bench/daemon-proxy-vs-nginx.sh with BENCH_ONLY=new-c64
# once per build, so that every build meets the machine as it is in the same
# minutes. The first turn takes the builds in the order given, and each turn
# after it starts one build further along, so that no build always runs first
# or last (two builds alternate): a run leaves the machine's TCP state (sockets
# in time-wait, warm caches) to the run after it. With more builds, each still
# follows the same one in most turns; and when the turns are not a multiple of
# the builds, the first builds named go first once more than the others. The
# last lines give each build's median and range of requests per second and of
# its processor time per 1,000 requests, beside nginx's stream relay measured in
# the same turns.
#
# Run: bash bench/daemon-proxy-turns.sh this=build/daemon/quillmered
# previous=path/to/another/quillmered ... (after make build). BENCH_TURNS sets
# the number of turns (default 5), BENCH_SECONDS each run's length. Without
# builds named (as make bench runs it) nothing is measured.
set -euo pipefail
cd "$(dirname "$0")/.."
turns=${BENCH_TURNS:-5}
if [ "$#" -eq 0 ]; then
  echo "daemon-proxy-turns: could not be taken: no builds named (label=path/to/quillmered ...)"
  exit 0
fi
results=$(mktemp)
trap 'rm -f "$results"' EXIT

builds=("$@")
for turn in $(seq 1 "$turns"); do
  order=()
  for i in "${!builds[@]}"; do order+=("${builds[$(((i + turn - 1) % ${#builds[@]}))]}"); done
  for build in "${order[@]}"; do
    label=${build%%=*} binary=${build#*=}
    out=$(BENCH_DAEMON=$binary BENCH_ONLY=new-c64 bash bench/daemon-proxy-vs-nginx.sh 2>&1 || true)
    load=$(cut -d' ' -f1 /proc/loadavg)
    # "new connection each (c64)      quillmered  N req/s ..." and its CPU line.
    rps=$(awk '/^new connection each \(c64\) +quillmered/ { print $6; exit }' <<<"$out")
    cpu=$(awk '/^  CPU, new connection each \(c64\) quillmered/ { print $7; exit }' <<<"$out")
    relay_rps=$(awk '/stream relay quillmered/ { for (i = 1; i <= NF; i++) if ($i == "nginx") { print $(i + 1); exit } }' <<<"$out")
    relay_cpu=$(awk '/nginx stream relay [0-9.]+ ms/ { for (i = 1; i <= NF; i++) if ($i == "relay") { print $(i + 1); exit } }' <<<"$out")
    if [ -z "$rps" ] || [ -z "$cpu" ]; then
      echo "turn $turn $label: could not be taken"
      grep -E "not taken|could not|NOT met: [0-9]+ wrong" <<<"$out" | head -3 || true
      continue
    fi
    printf 'turn %d %-10s %9.0f req/s %8.2f ms per 1,000 | stream relay %9.0f req/s %8.2f ms | load %s\n' \
      "$turn" "$label" "$rps" "$cpu" "${relay_rps:-0}" "${relay_cpu:-0}" "$load"
    echo "$label $rps $cpu ${relay_rps:-0} ${relay_cpu:-0}" >>"$results"
  done
done

# Median and range per build.
summary() {  # label column
  awk -v l="$1" -v c="$2" '$1 == l { print $c }' "$results" | sort -n | awk '
    { v[NR] = $1 }
    END { if (NR == 0) { print "n/a"; exit }
          m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.2f (%.2f-%.2f, %d turns)", m, v[1], v[NR], NR }'
}
for build in "$@"; do
  label=${build%%=*}
  echo "$label: $(summary "$label" 2) req/s, $(summary "$label" 3) ms per 1,000 requests;" \
    "stream relay in its turns $(summary "$label" 4) req/s, $(summary "$label" 5) ms"
done
