#!/usr/bin/env bash
# brovik-mpi against brovik with 1 to 4 ranks on this machine: the bytes of
# `brovik -c -n -LEVEL` at levels 1, 6 and 9 on inputs at the chunk
# boundaries and one of about 40 MB; -d on the output of gzip, pigz, bgzip
# and brovik (and brovik's zlib and raw DEFLATE) to the bytes of
# `brovik -dc`; a corrupt input failing with brovik's message; and a rank
# killed part-way, after which no output is left.
# Then the part interface's MPI example of README.md gives compress's bytes.
#   mpi_test.sh MPIRUN BROVIK_MPI BROVIK WORK EXAMPLE
set -euo pipefail
mpirun=$1 mpitool=$2 tool=$3 work=$4 example=$5
if [ -z "$mpirun" ] || ! command -v "$mpirun" >/dev/null; then
  echo "BROVIK_SKIP: no mpirun on this machine"
  exit 0
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ranks() {
  local n=$1
  shift
  "$mpirun" --oversubscribe -np "$n" "$mpitool" "$@"
}
# Sets `format` for an input (raw DEFLATE is named, not detected) and writes
# brovik -dc's output of it to `expected`.
expect_decoded() {
  format=()
  [ "$1" = brovik.deflate ] && format=(--format=deflate)
  "$tool" -dc "${format[@]}" "$1" > expected
}
# No output under its name or a temporary one.
no_output() { ! ls "$1" "$1".brovik-mpi-*.tmp >/dev/null 2>&1; }

# Inputs: text and incompressible runs, so that stored chunks land at odd
# bit offsets, cut at the chunk boundaries.
python3 - <<'EOF'
import random
r = random.Random(24)
words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(2000)]
block = ' '.join(r.choice(words) for _ in range(200000)).encode()
def text(n):
    out = bytearray()
    while len(out) < n:
        piece = bytearray(block)
        piece[r.randrange(len(piece))] = r.randrange(256)
        out += piece
    return bytes(out[:n])
mib = 1 << 20
open('empty', 'wb').close()
open('one', 'wb').write(b'a')
t = text(4 * mib + 1)
open('chunk-1', 'wb').write(t[:4 * mib - 1])
open('chunk', 'wb').write(t[:4 * mib])
open('chunk+1', 'wb').write(t)
open('large', 'wb').write(text(13 * mib) + r.randbytes(5 * mib) + text(12 * mib) + r.randbytes(3 * mib) + text(7 * mib + 12345))
EOF

for input in empty one chunk-1 chunk chunk+1 large; do
  for level in 1 6 9; do
    "$tool" -c -n -$level "$input" > expected.gz
    for n in 1 2 3 4; do
      rm -f out.gz
      ranks $n -$level "$input" out.gz || fail "compress $input -$level on $n ranks failed"
      cmp -s expected.gz out.gz || fail "compress $input -$level on $n ranks: not brovik's bytes"
    done
  done
done
# Threads within the ranks change nothing either.
"$tool" -c -n -6 large > expected.gz
rm -f out.gz
ranks 3 -6 -p 2 large out.gz && cmp -s expected.gz out.gz || fail "compress with 2 threads a rank"

# Decoding: streams of one member with and without independent chunks, and
# bgzip's many members.
gzip -6 -c large > gzip.gz
"$tool" -c -n -6 large > brovik.gz
"$tool" -c --format=zlib large > brovik.zz
"$tool" -c --format=deflate large > brovik.deflate
inputs=(gzip.gz brovik.gz brovik.zz brovik.deflate)
if command -v pigz >/dev/null; then pigz -6 -c large > pigz.gz && inputs+=(pigz.gz); else echo "pigz missing: not tested"; fi
if command -v bgzip >/dev/null; then bgzip -c large > bgzip.gz && inputs+=(bgzip.gz); else echo "bgzip missing: not tested"; fi
for input in "${inputs[@]}"; do
  expect_decoded "$input"
  for n in 1 2 3 4; do
    rm -f out
    ranks $n -d "${format[@]}" "$input" out || fail "-d $input on $n ranks failed"
    cmp -s expected out || fail "-d $input on $n ranks: not the bytes of brovik -dc"
  done
done
# A rank holds only so much of its output before its place is known; past
# that its range is decoded again into the file (independent chunks), or
# written as it is decoded (a range decoded with the window handed on). A
# small limit reaches both with these inputs, and bgzip's members.
held=(brovik.gz gzip.gz)
[ -f bgzip.gz ] && held+=(bgzip.gz)
for input in "${held[@]}"; do
  "$tool" -dc "$input" > expected
  for limit in 0 3000000; do
    for n in 1 2 3 4; do
      rm -f out
      BROVIK_TEST_MPI_HELD_OUTPUT=$limit "$mpirun" --oversubscribe -x BROVIK_TEST_MPI_HELD_OUTPUT -np $n \
        "$mpitool" -d -v "$input" out 2> how || fail "-d $input on $n ranks holding $limit bytes failed"
      cmp -s expected out || fail "-d $input on $n ranks holding $limit bytes: not the bytes of brovik -dc"
      # Not by rank 0 alone, which would hide a fault of the ranks' writing.
      grep -q "decoded by $n ranks" how || fail "-d $input on $n ranks holding $limit bytes: $(cat how)"
    done
  done
done
# The compressed data cut into many slices, each rank taking every N-th:
# the window and the output's place handed on from slice to slice, from the
# last rank back to the first.
for input in "${inputs[@]}"; do
  expect_decoded "$input"
  for n in 1 2 3 4; do
    rm -f out
    BROVIK_TEST_MPI_SLICE=700000 "$mpirun" --oversubscribe -x BROVIK_TEST_MPI_SLICE -np $n \
      "$mpitool" -d -v "${format[@]}" "$input" out 2> how || fail "-d $input on $n ranks in slices failed"
    cmp -s expected out || fail "-d $input on $n ranks in slices: not the bytes of brovik -dc"
    grep -q "decoded by $n ranks" how || fail "-d $input on $n ranks in slices: $(cat how)"
  done
done
# A stream of one member is shared out, not decoded by rank 0 alone (how
# many ranks wait for a window is said, not checked: a false block start that
# decodes without one sends its rank to the window), and so are bgzip's
# members, each rank from a member start in its share.
shared=(brovik.gz gzip.gz)
[ -f bgzip.gz ] && shared+=(bgzip.gz)
for input in "${shared[@]}"; do
  ranks 4 -d -v "$input" out 2> how || fail "-d -v $input"
  grep -q "decoded by 4 ranks" how || fail "$input was not shared out: $(grep brovik-mpi how || true)"
  grep brovik-mpi how
done

# Corrupt inputs fail on every rank count with brovik's message, leaving no
# output: a changed byte in the middle, and the stream cut short.
python3 - <<'EOF'
import os
data = bytearray(open('brovik.gz', 'rb').read())
data[len(data) // 2] ^= 0x55
open('corrupt.gz', 'wb').write(data)
open('cut.gz', 'wb').write(open('gzip.gz', 'rb').read()[:300000])
if os.path.exists('bgzip.gz'):
    # Members: one changed in its data, and bytes taken out of one in the
    # middle, so that the members after it are not where they were.
    data = bytearray(open('bgzip.gz', 'rb').read())
    data[len(data) * 2 // 3] ^= 0x55
    open('corrupt-member.gz', 'wb').write(data)
    data = open('bgzip.gz', 'rb').read()
    open('cut-member.gz', 'wb').write(data[:len(data) // 2] + data[len(data) // 2 + 100:])
    open('trailing-member.gz', 'wb').write(data + b'not a member')
EOF
corrupted=(corrupt.gz cut.gz)
[ -f bgzip.gz ] && corrupted+=(corrupt-member.gz cut-member.gz)
for input in "${corrupted[@]}"; do
  expected=$("$tool" -dc "$input" 2>&1 >/dev/null | sed 's/^brovik: //') && fail "brovik decodes $input"
  for n in 1 2 3 4; do
    rm -f out
    if ranks $n -d "$input" out 2> errors; then fail "-d $input on $n ranks succeeded"; fi
    got=$(grep '^brovik-mpi: ' errors | sed 's/^brovik-mpi: //' || true)
    [ "$got" = "$expected" ] || fail "-d $input on $n ranks: '$got', not '$expected'"
    no_output out || fail "-d $input on $n ranks left output"
  done
done
# Bytes after the last member: brovik's output (which ignores them), its
# warning and its exit status 2, from every rank count.
if [ -f trailing-member.gz ]; then
  status=0
  "$tool" -dc trailing-member.gz > expected 2> tool-errors || status=$?
  [ "$status" = 2 ] || fail "brovik -dc trailing-member.gz exited $status, not 2"
  warning=$(sed 's/^brovik: //' tool-errors)
  for n in 1 3; do
    rm -f out
    status=0
    ranks $n -d trailing-member.gz out 2> errors || status=$?
    cmp -s expected out || fail "-d trailing-member.gz on $n ranks: not the bytes of brovik -dc"
    [ "$status" = 2 ] || fail "-d trailing-member.gz on $n ranks exited $status, not 2"
    got=$(grep '^brovik-mpi: ' errors | sed 's/^brovik-mpi: //' || true)
    [ "$got" = "$warning" ] || fail "-d trailing-member.gz on $n ranks: '$got', not '$warning'"
  done
fi
# An input that is not there.
if ranks 2 -6 missing out.gz 2> errors; then fail "compressing a missing input succeeded"; fi
no_output out.gz || fail "a missing input left output"

# A rank killed part-way: mpirun fails and neither the output nor its
# temporary file is left.
rm -f out.gz
"$mpirun" --oversubscribe -np 4 "$mpitool" -9 large out.gz 2> killed.log &
job=$!
for _ in $(seq 200); do
  ls out.gz.brovik-mpi-*.tmp >/dev/null 2>&1 && break
  sleep 0.05
done
victim=$(pgrep -P "$job" | tail -n 1 || true)
if [ -n "$victim" ]; then
  kill -KILL "$victim"
  if wait "$job"; then fail "mpirun succeeded after a rank was killed"; fi
  no_output out.gz || fail "a killed rank left output"
else
  wait "$job" || true
  fail "no rank to kill"
fi

# The example writes the library's gzip header, whose OS byte (the tenth) is
# 0 where the tool's is 3.
"$tool" -c -n -6 large > expected.gz
for n in 1 2 3 4; do
  rm -f out.gz
  "$mpirun" --oversubscribe -np $n "$example" large out.gz || fail "the example on $n ranks failed"
  cmp -s -n 9 expected.gz out.gz && cmp -s -i 10 expected.gz out.gz || fail "the example on $n ranks: not compress's bytes"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "brovik-mpi: every check passed"
