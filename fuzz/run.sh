#!/usr/bin/env bash
# Runs every fuzz target for a fixed time and fails if any of them finds a
# crash, a leak, a timeout or an out-of-memory condition.
#
#   BUILD=build-fuzz fuzz/run.sh [seconds-per-target, default 60]
#
# $BUILD (relative to the project root, or absolute) must hold a build made
# with -DBROVIK_FUZZ=ON. The seed corpora are generated first; each target
# then grows its corpus in fuzz/corpus/<target>, writes what it finds to
# fuzz/crashes/<target>/ and its log to fuzz/corpus/logs/<target>/.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build-fuzz}
[[ $build == /* ]] || build=$root/$build
targets=(decode roundtrip differential paths stream piece optimal threads)

for target in "${targets[@]}"; do
  if [[ ! -x $build/fuzz/fuzz_$target ]]; then
    echo "run.sh: $build/fuzz/fuzz_$target is missing; build first:" >&2
    echo "  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DBROVIK_FUZZ=ON -DBROVIK_BUILD_TESTS=OFF && cmake --build build-fuzz" >&2
    exit 2
  fi
done

corpus=$root/fuzz/corpus
seeds=$corpus/seeds
tool=$build/fuzz/brovik_seed_tool
if [[ -x $tool ]]; then
  python3 "$root/fuzz/make_seeds.py" "$seeds" --brovik-tool "$tool"
else
  echo "run.sh: no $tool, the seeds leave out Brovik's own streams" >&2
  python3 "$root/fuzz/make_seeds.py" "$seeds"
fi

declare -A executions status
failed=0
for target in "${targets[@]}"; do
  mkdir -p "$corpus/$target" "$corpus/logs/$target" "$root/fuzz/crashes/$target"
  log=$corpus/logs/$target/run.log
  echo "=== fuzz_$target for ${seconds}s"
  # With -jobs the fuzzing process writes fuzz-0.log into the working
  # directory; the driver prints it when the process ends and exits non-zero
  # when the process failed.
  rc=0
  (cd "$corpus/logs/$target" &&
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -max_len=65536 -jobs=1 -workers=1 -print_final_stats=1 \
      -artifact_prefix="$root/fuzz/crashes/$target/" \
      "$corpus/$target" "$seeds/$target") >"$log" 2>&1 || rc=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^==[0-9]+==ERROR|^SUMMARY|finding' "$log" || true
  executions[$target]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [[ $rc -ne 0 ]]; then
    status[$target]="FAILED (exit $rc, see $log and fuzz/crashes/$target/)"
    failed=1
    tail -n 60 "$log"
  else
    status[$target]=ok
  fi
done

echo
echo "=== fuzzing summary (${seconds}s per target)"
for target in "${targets[@]}"; do
  printf '%-13s %12s executions  %s\n' "$target" "${executions[$target]:-?}" "${status[$target]}"
done
exit $failed
