#!/usr/bin/env bash
# Prints the load figures of a Release build: "core.load" through bus-run, process start included
# (median wall time of RUNS runs, and the peak resident size of one run from /usr/bin/time -v
# against the journal's size), on the generated 100k and 1M ledgers, a lean generated 1M ledger
# (two postings a transaction, nothing else) and the realistic 100k ledger; then the write
# benchmark (the first "core.add_entry" with and without the metadata folder, and the later ones).
#
# Usage: bench/load_figures.sh [BUILD_DIR] [DATA_DIR]   (defaults: build-rel, /tmp/tarnwick-figures)
# The generated ledgers come from the build's make-ledger; the realistic one from
# ../shared/bench/make-realistic-100k.sh beside the checkout (REALISTIC_SCRIPT), which needs the
# Debian package "beancount" for its data generator. Ledgers already in DATA_DIR are reused.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-rel}" && pwd)
data=${2:-/tmp/tarnwick-figures}
runs=${RUNS:-21}
realistic_script=${REALISTIC_SCRIPT:-$here/../shared/bench/make-realistic-100k.sh}
bus_run=$build/tests/e2e/bus-run
make_ledger=$build/bench/make-ledger
for tool in "$bus_run" "$make_ledger" /usr/bin/time; do
  [ -x "$tool" ] || { echo "load_figures: $tool is missing (a Release build with tests and benchmarks)" >&2; exit 1; }
done
mkdir -p "$data"

[ -f "$data/gen100k/main.bean" ] || "$make_ledger" subset 100000 "$data/gen100k" >/dev/null
[ -f "$data/gen1m/main.bean" ] || "$make_ledger" subset 1000000 "$data/gen1m" >/dev/null
[ -f "$data/lean1m/main.bean" ] || "$make_ledger" lean 1000000 "$data/lean1m" >/dev/null
if [ ! -f "$data/real100k/main.bean" ]; then
  if [ -x "$realistic_script" ] || [ -f "$realistic_script" ]; then
    bash "$realistic_script" "$data/real100k" >/dev/null
  else
    echo "load_figures: no realistic ledger ($realistic_script not found); skipped" >&2
  fi
fi

journal_bytes() { find -L "$1" -name '*.bean' -type f -printf '%s\n' | awk '{s += $1} END {print s}'; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %12s %12s %14s %8s\n' ledger journal_MB median_ms peak_RSS_MiB RSS/jrnl
for ledger in gen100k real100k gen1m lean1m; do
  root=$data/$ledger
  [ -f "$root/main.bean" ] || continue
  request="{\"command\":\"core.load\",\"input\":{\"root\":\"$root\"}}"
  "$bus_run" <<<"$request" >/dev/null  # warm the page cache
  times=()
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$bus_run" <<<"$request" >/dev/null
    times+=($((($(date +%s%N) - start) / 1000)))
  done
  median_us=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  peak_kib=$(/usr/bin/time -v "$bus_run" <<<"$request" 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
  bytes=$(journal_bytes "$root")
  awk -v l="$ledger" -v b="$bytes" -v t="$median_us" -v p="$peak_kib" 'BEGIN {
    printf "%-10s %12.1f %12.1f %14.1f %8.2f\n", l, b / 1e6, t / 1000, p / 1024, p * 1024 / b }'
done
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "core.add_entry (first_ms: the first write of a writer; metadata_folder:0 = the ledger has no .ledger yet):"
"$build/bench/writer_add_entry_bench" --benchmark_filter='100000' 2>/dev/null | grep BM_ || true
