#!/usr/bin/env bash
# The application's views with the inputs large real projects and chatty
# builds hand them, measured by the GUI thread's longest turn (a 5 ms timer's
# lateness) from the moment the input arrives until it has been shown and
# scrolled through:
#
# - a project's overview whose manifest lists 12,000 packages (a 1 MB
#   Package.swift, a 6 MB Package.resolved): shown until its package list
#   holds them all, the list scrolled from top to bottom, then another
#   project's overview in its place; the peer, side by side, is a bare
#   QListView over a QStringListModel of as many names, shown and scrolled
#   the same way;
# - the publish sheet following a build whose log comes in pages of 20,000
#   lines of about 210 characters, until three pages are in;
# - a server's run that ends in error after 50,000 console lines of 200
#   characters and a line of 64 KiB (the console a 100 MB flood leaves), until
#   the failure is told;
# - the Environment tab of a project listing 6,000 variables (about what a
#   project may hold) and of one listing 90,000 (an older configuration),
#   shown and scrolled from top to bottom until its .env of as many lines has
#   been read and compared; "rows" is the most row widgets the tab held at
#   once;
# - "Import from .env" clicked in the Environment tab of a project whose .env
#   has 90,000 lines (3.9 MB), until the tab tells what it imported; "rows"
#   is the variables stored then (as far as the bound on their bytes lets);
# - the import sheet over an archive of 3,000 and of 120,000 projects whose
#   folders are not here, shown until its plan is in, a row left out until the
#   plan follows, then Import until it answers;
# - the table browser's statement bar given a one-line statement of 5,000,000
#   characters by a paste, until the browser holds it whole, then 10 keys
#   typed a frame apart; the peer, side by side, is a bare QPlainTextEdit
#   given the same paste and 3 keys;
# - the same statement bar given 100,000 lines of 10 bytes by a paste, in
#   turns with the bare QPlainTextEdit given the same paste (its target below).
#
# Targets: the package list shown within two frames of its versions being read
# (the longest turn at most 33 ms), and no turn longer than 33 ms while either
# view takes its input in; the figures are printed with their ratio to the
# 16.7 ms frame.
#
# Run: make bench, or bash bench/app-large-inputs.sh (after make build).
# Offscreen unless QT_QPA_PLATFORM says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/network-bench.bash
program=build/bench/qm-large-inputs-bench
bench_setup app-large-inputs "$program"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export QM_STATE_DIR="$work/state" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" HOME="$work/home"
mkdir -p "$QM_STATE_DIR" "$HOME"
# The views and their bare peers run in turns on the same cores.
bench_say_cores "a bare QListView / QPlainTextEdit" "Quillmere's views"
field() { awk -v k="$1" '$1 == k { print $2 }'; }
run() {  # kind count
  local out
  if ! out=$("${on_servers[@]}" "$program" "$1" "$2" 2>"$work/$1.log"); then
    echo "app-large-inputs $1 $2: could not be taken: the run failed:" >&2
    tail -5 "$work/$1.log" >&2
    return 1
  fi
  echo "$out"
}
overview=$(run packages 12000) || exit 0
bare=$(run packages-bare 12000) || exit 0
longest=$(echo "$overview" | field longest-ms)
echo "overview with $(echo "$overview" | field rows) packages: list shown $(echo "$overview" | field shown-ms) ms after" \
     "the overview came; longest GUI turn ${longest} ms ($(bench_ratio "$longest" 16.7)x a frame; target: at most 33 ms)," \
     "p99 $(echo "$overview" | field p99-ms) ms; bare QListView of as many rows: longest turn" \
     "$(echo "$bare" | field longest-ms) ms, p99 $(echo "$bare" | field p99-ms) ms"
rm -rf "$QM_STATE_DIR" && mkdir -p "$QM_STATE_DIR"
console=$(run console 20000) || exit 0
longest=$(echo "$console" | field longest-ms)
echo "publish console with pages of 20,000 lines: $(echo "$console" | field pages) pages, $(echo "$console" | field rows)" \
     "lines shown; first page shown after $(echo "$console" | field shown-ms) ms; longest GUI turn ${longest} ms" \
     "($(bench_ratio "$longest" 16.7)x a frame; target: at most 33 ms), p99 $(echo "$console" | field p99-ms) ms"
for what in "failure 50000" "env 6000" "env 90000" "env-import 90000" "import 3000" "import 120000"; do
  rm -rf "$QM_STATE_DIR" && mkdir -p "$QM_STATE_DIR"
  # shellcheck disable=SC2086
  out=$(run $what) || exit 0
  longest=$(echo "$out" | field longest-ms)
  echo "$what: shown $(echo "$out" | field shown-ms) ms; longest GUI turn ${longest} ms" \
       "($(bench_ratio "$longest" 16.7)x a frame; target: at most 33 ms), p99 $(echo "$out" | field p99-ms) ms;" \
       "rows $(echo "$out" | field rows)"
done
rm -rf "$QM_STATE_DIR" && mkdir -p "$QM_STATE_DIR"
statement=$(run statement 5000000) || exit 0
bare=$(run statement-bare 5000000) || exit 0
# The program fails unless the editor and the browser hold exactly the paste.
if [ "$(echo "$statement" | field rows)" != 1 ]; then
  echo "app-large-inputs statement: could not be taken: the statement was not held whole" >&2
  exit 0
fi
longest=$(echo "$statement" | field longest-ms)
peer=$(echo "$bare" | field longest-ms)
echo "statement bar given a one-line statement of 5,000,000 characters: held whole after" \
     "$(echo "$statement" | field shown-ms) ms; longest GUI turn ${longest} ms over the paste and 10 keys" \
     "($(bench_ratio "$longest" 16.7)x a frame; target: at most 33 ms), p99 $(echo "$statement" | field p99-ms) ms;" \
     "bare QPlainTextEdit given the same paste and 3 keys: longest turn ${peer} ms" \
     "($(bench_ratio "$peer" "$longest")x ours)"

# Many short lines: 100,000 lines of 10 bytes pasted into the same statement
# bar, in turns with the bare QPlainTextEdit given the same paste (BENCH_RUNS
# turns, default 3). Target: held whole in at most 2.0x the bare editor's time
# (medians), the bar and the browser holding the paste byte for byte.
lines_runs="${BENCH_RUNS:-3}"
ours_ms=() bare_ms=() ours_longest=() bare_longest=() whole=0
for _ in $(seq 1 "$lines_runs"); do
  rm -rf "$QM_STATE_DIR" && mkdir -p "$QM_STATE_DIR"
  out=$(run statement-lines 100000) || exit 0
  [ "$(echo "$out" | field rows)" = 1 ] && whole=$((whole + 1))
  ours_ms+=("$(echo "$out" | field shown-ms)") ours_longest+=("$(echo "$out" | field longest-ms)")
  out=$(run statement-lines-bare 100000) || exit 0
  [ "$(echo "$out" | field rows)" = 1 ] && whole=$((whole + 1))
  bare_ms+=("$(echo "$out" | field shown-ms)") bare_longest+=("$(echo "$out" | field longest-ms)")
done
median_of() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range_of() { printf '%s\n' "$@" | sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { print low "-" high }'; }
ours=$(median_of "${ours_ms[@]}") peer=$(median_of "${bare_ms[@]}")
ratio=$(bench_ratio "$ours" "$peer")
verdict=met
awk -v r="$ratio" 'BEGIN { exit !(r <= 2.0) }' || verdict="NOT met"
[ "$whole" = $((2 * lines_runs)) ] || verdict="NOT met: the paste was held whole in $whole of $((2 * lines_runs)) runs"
echo "statement bar given 100,000 lines of 10 bytes: held whole after ${ours} ms ($(range_of "${ours_ms[@]}")), longest GUI turn" \
     "$(median_of "${ours_longest[@]}") ms | bare QPlainTextEdit ${peer} ms ($(range_of "${bare_ms[@]}")), longest turn" \
     "$(median_of "${bare_longest[@]}") ms (medians of $lines_runs turns) | ratio ${ratio} (target <= 2.00): $verdict"
