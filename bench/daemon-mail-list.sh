#!/usr/bin/env bash
# The real quillmered listing a mailbox of large caught messages while another
# connection pings it.
#
# Target: a listing never holds the other clients' commands: while it runs,
# the pings of another connection are answered, each in a few milliseconds
# (reported: the listing's time, the pings answered meanwhile and the slowest
# of them). The first listing reads every message; the ones after it read only
# what changed, so they are reported apart. No peer; the figures are printed.
#
# The mailbox is BENCH_MAILS (10) messages of BENCH_MAIL_MB (43) MB each, one
# base64 attachment apiece (the catcher takes messages of up to 50 MB), written
# into the mail folder of a scratch QM_STATE_DIR before the daemon starts.
#
# Run: make bench, or bash bench/daemon-mail-list.sh (after make build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
source bench/lib/daemon-bench.bash
mails="${BENCH_MAILS:-10}"
megabytes="${BENCH_MAIL_MB:-43}"
bench_setup daemon-mail-list "$daemon_bin"

python3 - "$work/state/mail" "$mails" "$megabytes" <<'PY'
import os, sys, uuid
folder, count, megabytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder, exist_ok=True)
line = b"A" * 76 + b"\r\n"
body = line * (megabytes * 1024 * 1024 // len(line))
for i in range(count):
    head = (f"From: a@example.test\r\nTo: b@example.test\r\nSubject: Export {i}\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n"
            "--b\r\nContent-Type: application/octet-stream; name=export.bin\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n").encode()
    name = f"{1700000000000 + i}-{str(uuid.uuid4()).upper()}.eml"
    with open(os.path.join(folder, name), "wb") as out:
        out.write(head + body + b"--b--\r\n")
PY

daemon_start
echo "mailbox: $mails messages of $megabytes MB ($(du -sh "$work/state/mail" | cut -f1))"
first=true
while read -r took pings slowest; do
  label=$([ "$first" = true ] && echo "first listing" || echo "again        ")
  first=false
  echo "$label: $took ms; pings answered meanwhile: $pings, the slowest in $slowest ms"
done < <(daemon_call list-mail-pings 4)
daemon_call shutdown >/dev/null || true
