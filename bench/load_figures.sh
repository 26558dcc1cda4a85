#!/usr/bin/env bash
# Prints the load figures of a Release build: "core.load" through bus-run, process start included
# (median wall time of RUNS runs, and the median peak resident size from /usr/bin/time against the
# journal's size), on a generated 100k ledger, a realistic 100k ledger, a generated 1M ledger and a
# lean generated 1M ledger (two postings a transaction, nothing else); then the 1M load's time
# against the 100k's, and the write benchmark (the first "core.add_entry" with and without the
# metadata folder, and the later ones). When bean-check is installed (Debian's "beancount"), its
# time on each ledger of less than 50 MB is printed beside (BEAN_RUNS runs, median; 0: none), with
# its cache off: a cache is the result of an earlier run, read back instead of checking the text,
# and would be written into the ledger's folder. Times are taken by the shell itself, with no
# process of its own around the one timed.
#
# Usage: bench/load_figures.sh [BUILD_DIR] [DATA_DIR]   (defaults: build-rel, /tmp/tarnwick-figures)
# Every ledger comes from the build's make-ledger ("subset", "realistic", "lean"); a ledger already
# in DATA_DIR (gen100k, real100k, gen1m, lean1m, each with its main.bean) is reused as it is, so
# other ledgers can be measured by putting them there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-rel}" && pwd)
data=${2:-/tmp/tarnwick-figures}
runs=${RUNS:-21}
bean_runs=${BEAN_RUNS:-1}
bus_run=$build/tests/e2e/bus-run
make_ledger=$build/bench/make-ledger
for tool in "$bus_run" "$make_ledger" /usr/bin/time; do
  [ -x "$tool" ] || { echo "load_figures: $tool is missing (a Release build with tests and benchmarks)" >&2; exit 1; }
done
bean_check=$(command -v bean-check || true)
mkdir -p "$data"

[ -f "$data/gen100k/main.bean" ] || "$make_ledger" subset 100000 "$data/gen100k" >/dev/null
[ -f "$data/real100k/main.bean" ] || "$make_ledger" realistic 100000 "$data/real100k" >/dev/null
[ -f "$data/gen1m/main.bean" ] || "$make_ledger" subset 1000000 "$data/gen1m" >/dev/null
[ -f "$data/lean1m/main.bean" ] || "$make_ledger" lean 1000000 "$data/lean1m" >/dev/null

journal_bytes() { find -L "$1" -name '*.bean' -type f -printf '%s\n' | awk '{s += $1} END {print s}'; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# Microseconds from one $EPOCHREALTIME to another.
took_us() { echo $((${2//[.,]/} - ${1//[.,]/})); }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %10s %10s %13s %9s %13s %10s\n' ledger journal_MB median_ms peak_RSS_MiB RSS/jrnl bean-check_s x_faster
declare -A took
for ledger in gen100k real100k gen1m lean1m; do
  root=$data/$ledger
  [ -f "$root/main.bean" ] || continue
  request="{\"command\":\"core.load\",\"input\":{\"root\":\"$root\"}}"
  "$bus_run" <<<"$request" >/dev/null  # warm the page cache
  times=() peaks=()
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$bus_run" <<<"$request" >/dev/null
    end=$EPOCHREALTIME
    times+=($(took_us "$start" "$end"))
    peaks+=($(/usr/bin/time -f %M "$bus_run" <<<"$request" 2>&1 >/dev/null | tail -1))
  done
  median_us=$(printf '%s\n' "${times[@]}" | median)
  peak_kib=$(printf '%s\n' "${peaks[@]}" | median)
  took[$ledger]=$median_us
  bytes=$(journal_bytes "$root")
  bean_us=0
  if [ -n "$bean_check" ] && [ "$bean_runs" -gt 0 ] && [ "$bytes" -lt 50000000 ]; then
    bean=()
    for ((i = 0; i < bean_runs; i++)); do
      start=$EPOCHREALTIME
      "$bean_check" --no-cache "$root/main.bean" >/dev/null 2>&1 || true  # its findings do not matter
      end=$EPOCHREALTIME
      bean+=($(took_us "$start" "$end"))
    done
    bean_us=$(printf '%s\n' "${bean[@]}" | median)
  fi
  awk -v l="$ledger" -v b="$bytes" -v t="$median_us" -v p="$peak_kib" -v c="$bean_us" 'BEGIN {
    printf "%-10s %10.1f %10.1f %13.1f %9.2f", l, b / 1e6, t / 1000, p / 1024, p * 1024 / b
    if (c > 0) printf " %13.1f %10.0f\n", c / 1e6, c / t; else printf " %13s %10s\n", "-", "-" }'
done
if [ -n "${took[gen100k]:-}" ] && [ -n "${took[gen1m]:-}" ]; then
  awk -v a="${took[gen100k]}" -v b="${took[gen1m]}" 'BEGIN {
    printf "gen1m took %.2f times as long as gen100k\n", b / a }'
fi
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "core.add_entry (first_ms: the first write of a writer; metadata_folder:0 = the ledger has no .ledger yet):"
"$build/bench/writer_add_entry_bench" --benchmark_filter='100000' 2>/dev/null | grep BM_ || true
