#!/usr/bin/env bash
# The brovik tool's levels 10 to 12 beside libdeflate-gzip's and zopfli's,
# on each input and in total: output size, ratio and MB/s of input (median of
# the rounds, the programs interleaved), brovik at one thread and at $THREADS.
# Every output is checked to decode to its input with gzip, and brovik's to be
# the same bytes at both thread counts.
#
#   bench/high_levels.sh BROVIK LIBDEFLATE_GZIP FILE...
#   ROUNDS=1 THREADS=8 CPUS=0-7 bench/high_levels.sh build/brovik \
#     /tmp/libdeflate/bin/libdeflate-gzip corpus/silesia/xml corpus/silesia/dickens
#
# zopfli is slow (well under 1 MB/s): give it files of a few MB. CPUS pins every
# program to those cores (taskset -c). Prints a markdown table.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 BROVIK_BINARY LIBDEFLATE_GZIP_BINARY FILE..." >&2
  exit 2
fi
brovik=$1
libdeflate=$2
shift 2
rounds=${ROUNDS:-3}
threads=${THREADS:-8}
command -v zopfli >/dev/null || { echo "zopfli is not installed (apt-get install -y zopfli)" >&2; exit 2; }

pin=()
if [ -n "${CPUS:-}" ]; then pin=(taskset -c "$CPUS"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The programs, each a name and a command reading "$file" and writing standard output.
names=()
commands=()
add() { names+=("$1"); commands+=("$2"); }
for level in 10 11 12; do
  add "brovik -$level" "\"$brovik\" -c -$level -p 1 \"\$file\""
  add "brovik -$level -p $threads" "\"$brovik\" -c -$level -p $threads \"\$file\""
done
for level in 10 11 12; do
  add "libdeflate-gzip -$level" "\"$libdeflate\" -c -$level < \"\$file\""
done
add "zopfli" "zopfli --gzip -c \"\$file\""

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

total_in=0
declare -A total_out total_seconds
for file in "$@"; do
  bytes=$(stat -c %s "$file")
  total_in=$((total_in + bytes))
  for i in "${!names[@]}"; do : > "$work/t$i"; done
  for _ in $(seq "$rounds"); do
    for i in "${!names[@]}"; do
      start=$(now)
      file=$file "${pin[@]}" bash -c "${commands[$i]}" > "$work/out$i"
      end=$(now)
      awk -v a="$start" -v b="$end" 'BEGIN { print b - a }' >> "$work/t$i"
    done
  done
  for i in "${!names[@]}"; do
    gzip -dc < "$work/out$i" | cmp -s - "$file" || { echo "${names[$i]} does not decode to $file" >&2; exit 1; }
    total_out[$i]=$(( ${total_out[$i]:-0} + $(stat -c %s "$work/out$i") ))
    total_seconds[$i]=$(awk -v a="${total_seconds[$i]:-0}" -v b="$(median < "$work/t$i")" 'BEGIN { print a + b }')
  done
  for level in 10 11 12; do
    one=$(( (level - 10) * 2 ))
    cmp -s "$work/out$one" "$work/out$((one + 1))" || { echo "brovik -$level gives other bytes at $threads threads on $file" >&2; exit 1; }
  done
done

echo "Input: $# file(s), $total_in bytes; cores: ${CPUS:-any}; median of $rounds round(s) per file"
echo
echo "| Program | Output bytes | Ratio | MB/s |"
echo "|---|--:|--:|--:|"
for i in "${!names[@]}"; do
  awk -v n="${names[$i]}" -v out="${total_out[$i]}" -v s="${total_seconds[$i]}" -v total="$total_in" 'BEGIN {
    printf "| %s | %d | %.3f | %.2f |\n", n, out, total / out, (s > 0 ? total / s / 1e6 : 0) }'
done
