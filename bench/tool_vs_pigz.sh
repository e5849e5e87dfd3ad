#!/usr/bin/env bash
# The brovik tool beside pigz, file to standard output, at the same level and
# the same number of threads: wall time (median of the rounds, the two tools
# interleaved) and peak resident memory (GNU time's %M). Brovik's output is
# also checked to be the same bytes for every thread count and to decode
# with gzip.
#
#   bench/tool_vs_pigz.sh BROVIK INPUT            # levels 1 6, threads 1 2 4 8
#   LEVELS="6" THREADS="8 15" ROUNDS=5 CPUS=7-14 bench/tool_vs_pigz.sh build/brovik big.tar
#
# CPUS pins both tools to those cores (taskset -c); without it they run
# wherever the system puts them. Prints a markdown table.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BROVIK_BINARY INPUT_FILE" >&2
  exit 2
fi
brovik=$1
input=$2
levels=${LEVELS:-"1 6"}
threads=${THREADS:-"1 2 4 8"}
rounds=${ROUNDS:-3}
command -v pigz >/dev/null || { echo "pigz is not installed (apt-get install -y pigz)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time is not installed (apt-get install -y time)" >&2; exit 2; }

pin=()
if [ -n "${CPUS:-}" ]; then pin=(taskset -c "$CPUS"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one compression to $work/out; prints "seconds peak_kib".
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "${pin[@]}" "$@" < "$input" > "$work/out"
  cat "$work/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

bytes=$(stat -c %s "$input")
echo "Input: $(basename "$input"), $bytes bytes; pigz $(pigz --version 2>&1 | awk '{ print $2 }'); cores: ${CPUS:-any}; median of $rounds rounds"
echo
echo "| Level | Threads | brovik s | brovik peak MiB | pigz s | pigz peak MiB | brovik ÷ pigz, speed | brovik ratio | pigz ratio |"
echo "|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
for level in $levels; do
  reference=""
  for n in $threads; do
    : > "$work/b.times"; : > "$work/p.times"; : > "$work/b.peaks"; : > "$work/p.peaks"
    for _ in $(seq "$rounds"); do
      read -r s kib < <(measure "$brovik" -c "-$level" -p "$n")
      echo "$s" >> "$work/b.times"; echo "$kib" >> "$work/b.peaks"
      brovik_size=$(stat -c %s "$work/out")
      sum=$(cksum < "$work/out")
      if [ -z "$reference" ]; then
        reference=$sum
        gzip -dc < "$work/out" | cmp -s - "$input" || { echo "brovik -$level -p $n does not decode to the input" >&2; exit 1; }
      elif [ "$sum" != "$reference" ]; then
        echo "brovik -$level -p $n gives other bytes than with the first thread count" >&2
        exit 1
      fi
      read -r s kib < <(measure pigz -c "-$level" -p "$n")
      echo "$s" >> "$work/p.times"; echo "$kib" >> "$work/p.peaks"
      pigz_size=$(stat -c %s "$work/out")
    done
    bt=$(median < "$work/b.times"); pt=$(median < "$work/p.times")
    bm=$(sort -n "$work/b.peaks" | tail -1); pm=$(sort -n "$work/p.peaks" | tail -1)
    awk -v l="$level" -v n="$n" -v bt="$bt" -v pt="$pt" -v bm="$bm" -v pm="$pm" -v total="$bytes" \
        -v bs="$brovik_size" -v ps="$pigz_size" 'BEGIN {
      printf "| %s | %s | %.2f | %.1f | %.2f | %.1f | %.2f | %.3f | %.3f |\n",
        l, n, bt, bm / 1024, pt, pm / 1024, (bt > 0 ? pt / bt : 0), total / bs, total / ps }'
  done
done
