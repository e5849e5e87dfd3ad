#!/usr/bin/env bash
# Decompression by the brovik tool beside the other gzip decoders, each
# compressed file to standard output, into /dev/null and into a file: wall
# time (median of the rounds, every command of a round run once, in turn)
# and peak resident memory (GNU time's %M, the largest of the rounds).
#
#   bench/tool_decode.sh BROVIK FILE.gz...
#   ROUNDS=5 THREADS="1 8" REFERENCE=big bench/tool_decode.sh build/brovik gzip6.gz bgzf.gz
#
# brovik -dc -p N and rapidgzip -d -c -P N run for each N of THREADS ("all":
# every hardware thread, unpinned); N threads are pinned to the first N
# cores of MANY_CPUS (6-13), one thread and the one-thread decoders (pigz
# -dc, igzip -dc, libdeflate-gzip -dc) to ONE_CPUS (0-1). A decoder that is
# not installed is left out. With REFERENCE, the uncompressed file, every
# output written to a file in the first round is compared with it.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BROVIK_BINARY FILE.gz..." >&2
  exit 2
fi
brovik=$1
shift
rounds=${ROUNDS:-3}
threads=${THREADS:-"1 2 4 8 all"}
one_cpus=${ONE_CPUS:-0-1}
many_cpus=${MANY_CPUS:-6-13}
rapidgzip=${RAPIDGZIP:-/tmp/brovik-peers/rapidgzip-0.16.0/build/src/tools/rapidgzip}
libdeflate_gzip=${LIBDEFLATE_GZIP:-/tmp/brovik-peers/libdeflate-1.25-prefix/bin/libdeflate-gzip}
[ -x /usr/bin/time ] || { echo "GNU time is not installed (apt-get install -y time)" >&2; exit 2; }

# The first N cores of a range such as 6-13.
first_cores() {
  local from=${2%-*}
  echo "$from-$((from + $1 - 1))"
}

# The commands, one per line: a label, the cores to pin to ("" for none),
# then the command, FILE standing for the compressed file (libdeflate-gzip
# reads files only).
commands() {
  local n cores
  for n in $threads; do
    if [ "$n" = all ]; then cores=""; else cores=$([ "$n" = 1 ] && echo "$one_cpus" || first_cores "$n" "$many_cpus"); fi
    local p="-p $n"; [ "$n" = all ] && p=""  # every hardware thread is the default
    echo "brovik -p $n|$cores|$brovik -dc $p FILE"
    if [ -x "$rapidgzip" ]; then
      local P=$n; [ "$n" = all ] && P=$(nproc)
      echo "rapidgzip -P $n|$cores|$rapidgzip -d -c -P $P FILE"
    fi
  done
  command -v pigz > /dev/null && echo "pigz -dc|$one_cpus|pigz -dc FILE"
  command -v igzip > /dev/null && echo "igzip -dc|$one_cpus|igzip -dc FILE"
  [ -x "$libdeflate_gzip" ] && echo "libdeflate-gzip -dc|$one_cpus|$libdeflate_gzip -dc FILE"
  return 0
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one decoding of $1 to $2 with the command line $4 pinned to $3;
# prints "seconds peak_kib" (the time to the nanosecond, GNU time's to 10 ms).
measure() {
  local file=$1 out=$2 cores=$3 line=${4//FILE/$1}
  local pin=()
  [ -n "$cores" ] && pin=(taskset -c "$cores")
  local start end
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  /usr/bin/time -f "%M" -o "$work/time" "${pin[@]}" $line < /dev/null > "$out"
  end=$(date +%s%N)
  echo "$(awk -v d=$((end - start)) 'BEGIN { printf "%.4f", d / 1e9 }') $(cat "$work/time")"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

mapfile -t lines < <(commands)
echo "Decoders: brovik $("$brovik" --version | awk '{ print $2 }'), pigz $(pigz --version 2>&1 | awk '{ print $2 }'), rapidgzip, igzip, libdeflate-gzip; median of $rounds rounds; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for file in "$@"; do
  bytes=$(stat -c %s "$file")
  name=$(basename "$file")
  : > "$work/results"
  for round in $(seq "$rounds"); do
    for i in "${!lines[@]}"; do
      IFS='|' read -r label cores line <<< "${lines[$i]}"
      for target in null file; do
        out=/dev/null; [ $target = file ] && out=$work/out
        read -r s kib < <(measure "$file" "$out" "$cores" "$line")
        echo "$i $target $s $kib" >> "$work/results"
        if [ $target = file ] && [ "$round" = 1 ] && [ -n "${REFERENCE:-}" ] && ! cmp -s "$work/out" "$REFERENCE"; then
          echo "$label does not decode $name to $REFERENCE" >&2
          exit 1
        fi
        [ $target = file ] && size=$(stat -c %s "$work/out") && rm -f "$work/out"
      done
    done
  done
  echo
  echo "$name: $bytes bytes, $size decoded; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| Decoder | Cores | to /dev/null s | MB/s | peak MiB | to a file s | MB/s | peak MiB |"
  echo "|---|--:|--:|--:|--:|--:|--:|--:|"
  for i in "${!lines[@]}"; do
    IFS='|' read -r label cores _ <<< "${lines[$i]}"
    row="| $label | ${cores:-any} |"
    for target in null file; do
      t=$(awk -v i="$i" -v k=$target '$1 == i && $2 == k { print $3 }' "$work/results" | median)
      m=$(awk -v i="$i" -v k=$target '$1 == i && $2 == k { print $4 }' "$work/results" | sort -n | tail -1)
      row+=$(awk -v t="$t" -v m="$m" -v n="$size" 'BEGIN { printf " %.3f | %.0f | %.1f |", t, (t > 0 ? n / t / 1e6 : 0), m / 1024 }')
    done
    echo "$row"
  done
done
