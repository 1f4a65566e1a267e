#!/usr/bin/env bash
# The mail preview of hostile mails, in the real window against a real daemon
# whose mail catcher caught them over SMTP: nested tables twenty deep (a
# 704-byte mail that held the window for seconds), twenty-four deep and never
# closed, 100,000 nested divs, a <link> in the body, forty pictures of 5000 by
# 5000 pixels, and a table of 9,000 cells. The peer, side by side: an ordinary
# newsletter shown the same way.
#
# Targets: no turn of the GUI thread's event loop longer than 16 ms while a
# mail is laid out and its pictures come in; the program's peak resident
# memory, over all the previews, at most 200 MB above its size before them.
# Each figure is printed only once the preview was seen to show its mail.
#
# Run: make bench, or bash bench/mail-preview.sh (after make build). Offscreen
# unless QT_QPA_PLATFORM says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
app_bench=build/bench/qm-app-bench
bench_setup mail-preview "$daemon_bin" "$standin_swift" "$app_bench"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export QM_DAEMON_EXECUTABLE=""  # adopt the benchmark's daemon, never start one
daemon_start
"$app_bench" mail-fixtures "$work/mails" 2>/dev/null
count=0
for mail in "$work/mails"/*.eml; do
  curl -s --max-time 60 "smtp://127.0.0.1:$QM_MAIL_PORT" --mail-from shop@example.test \
    --mail-rcpt dev@example.test --upload-file "$mail"
  count=$((count + 1))
done
if ! result=$("$app_bench" mail-preview "$count" 2>"$work/preview.log"); then
  echo "mail preview: not measured, the run failed:"
  tail -5 "$work/preview.log"
  daemon_call shutdown >/dev/null
  exit 0
fi
ordinary=$(echo "$result" | awk '$1 == "mail" && $2 == "ordinary" { print $4 }')
echo "$result" | awk '$1 == "mail" && $2 != "ordinary"' | while read -r _ name _ longest _ pixels _ placeholders; do
  echo "mail preview of $name: longest event-loop turn ${longest} ms, $(bench_ratio "$longest" 16)x of the 16 ms" \
       "limit (target: at most 1.0x), $(bench_ratio "$longest" "$ordinary")x the ordinary mail's ${ordinary} ms;" \
       "${pixels} pixels decoded, ${placeholders} pictures as placeholders"
done
above=$(awk -v a="$(echo "$result" | awk '$1 == "peak-rss-kb" { print $2 }')" \
            -v b="$(echo "$result" | awk '$1 == "idle-rss-kb" { print $2 }')" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
echo "mail preview memory: peak ${above} MB above the size before the previews, $(bench_ratio "$above" 200)x of the" \
     "200 MB limit (target: at most 1.0x)"
daemon_call shutdown >/dev/null
