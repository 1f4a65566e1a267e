#!/usr/bin/env bash
# The real window while the mail catcher catches a burst of BENCH_MAILS
# (50,000) messages over one SMTP connection: adopting a real daemon, with the
# mailbox shown and with another page shown, then running the services itself
# (the daemon gone), with the mailbox shown.
#
# Target: no turn of the GUI thread's event loop longer than 100 ms over the
# whole burst, and turns past a frame (16 ms) few (reported: the burst's
# length, the turns past 16 ms and past 100 ms, the longest turn and the 99th
# percentile, and the longest processor time of the GUI thread between two
# turns, which tells the program's own long turns from the machine's). Each
# figure is printed only once the window listed the last message of the
# burst. No peer; the figures are printed.
#
# Run: bash bench/mail-burst.sh (after make build). Offscreen unless
# QT_QPA_PLATFORM says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
mails="${BENCH_MAILS:-50000}"
app_bench=${BENCH_APP:-build/bench/qm-app-bench}  # BENCH_APP: another build of it
bench_setup mail-burst "$daemon_bin" "$standin_swift" "$app_bench"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export QM_DAEMON_EXECUTABLE=""  # adopt the benchmark's daemon, never start one
daemon_start

burst() {  # shown|hidden, then the words for the line
  local page=$1 label=$2
  coproc window { "$app_bench" mail-burst "$mails" "$page" 2>"$work/burst-$page.log"; }
  window_pid=$window_PID
  pids+=("$window_pid")
  if ! read -r -t 60 line <&"${window[0]}" || [ "$line" != ready ]; then
    echo "mail burst ($label): not measured, the window did not settle:"
    tail -5 "$work/burst-$page.log"
    return 0
  fi
  python3 - "$QM_MAIL_PORT" "$mails" <<'PY'
import smtplib, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
client = smtplib.SMTP("127.0.0.1", port, timeout=60)
for n in range(count):
    client.sendmail("app@shop.test", ["user@example.test"], f"Subject: burst-{n}\r\n\r\nHello\r\n")
client.quit()
PY
  if read -r -t 600 result <&"${window[0]}"; then
    read -r _ _ seconds _ over16 _ over100 _ longest _ p99 _ listed _ cpu <<<"$result"
    echo "mail burst of $mails ($label): ${seconds} s; turns past 16 ms: $over16, past 100 ms: $over100" \
         "(target: 0); longest turn ${longest} ms, $(bench_ratio "$longest" 100)x of the 100 ms limit; 99th" \
         "percentile ${p99} ms; the GUI thread's longest processor time between two turns ${cpu} ms; $listed listed"
  else
    echo "mail burst ($label): not measured, the window did not list the burst:"
    tail -5 "$work/burst-$page.log"
  fi
  wait "$window_pid" || true
}

burst shown "daemon mode, mailbox shown"
# The next run starts from an empty mailbox.
daemon_call clear-mail >/dev/null
burst hidden "daemon mode, another page shown"
daemon_call shutdown >/dev/null
wait "$daemon_pid" || true
rm -f "$QM_STATE_DIR"/mail/*.eml
burst shown "services in the window, mailbox shown"
