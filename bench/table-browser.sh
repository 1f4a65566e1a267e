#!/usr/bin/env bash
# The table browser with a 10,000-row table, against a bare QTableView over
# the same rows, run side by side on the same machine.
#
# Target: loading the 10,000 rows into the browser's grid and scrolling them
# from top to bottom keeps the GUI thread's event-loop delay at most 16 ms at
# the 99th percentile (the bare view's figure is shown beside it).
#
# Run: make bench, or bash bench/table-browser.sh (after make build).
# Offscreen unless QT_QPA_PLATFORM says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
program=build/bench/qm-table-browser-bench
if [ ! -x "$program" ] || [ ! -x /usr/bin/sqlite3 ]; then
  echo "table browser: skipped (build first; needs /usr/bin/sqlite3)"
  exit 0
fi
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QM_STATE_DIR="$work/state" XDG_CONFIG_HOME="$work/config"
# The browser and the bare view run in turns on the same cores.
bench_plan_cores
bench_say_cores "a bare QTableView" "the table browser"
/usr/bin/sqlite3 "$work/bench.sqlite" "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT, name TEXT, note TEXT, created_at TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO users SELECT i, 'user' || i || '@example.test', 'User ' || i,
  CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'line one' || char(10) || 'line two'
  ELSE 'tab' || char(9) || 'separated \"quoted\"' END, '2026-12-13 09:00:00' FROM n;"
field() { awk -v k="$1" '$1 == k { print $2 }'; }
browser=$("${on_servers[@]}" "$program" browser "$work/bench.sqlite" 2>/dev/null)
bare=$("${on_servers[@]}" "$program" bare "$work/bench.sqlite" 2>/dev/null)
b99=$(echo "$browser" | field p99-ms); p99=$(echo "$bare" | field p99-ms)
echo "table browser, $(echo "$browser" | field rows) rows: load $(echo "$browser" | field load-ms) ms (bare view $(echo "$bare" | field load-ms) ms)"
echo "table browser: GUI thread delay p99 ${b99} ms while loading and scrolling (target: at most 16 ms); bare QTableView ${p99} ms"
awk -v v="$b99" 'BEGIN { exit !(v <= 16) }' && echo "table browser: within target" || echo "table browser: OVER target"
