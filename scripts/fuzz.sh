#!/usr/bin/env bash
# Builds the libFuzzer targets of the configuration reader with clang in
# build-fuzz and runs each for a bounded time over a copy of its seed corpus
# (the seeds in the repository stay as they are). Exits non-zero when a target
# crashes, leaks, hangs or breaks one of its checks; the failing input is kept
# under build-fuzz/artifacts/<target>/. KORAVEL_FUZZ_SECONDS changes the time
# per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KORAVEL_FUZZ_SECONDS:-60}
dir=build-fuzz
targets=(ini_reader_fuzz ini_integer_fuzz)

# A folder configured earlier with another compiler would ignore CC and CXX.
if [[ -f $dir/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORAVEL_BENCH=OFF -DKORAVEL_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

# Inputs up to this size reach both the value bound and the section-list bound.
declare -A max_len=([ini_reader_fuzz]=24576 [ini_integer_fuzz]=64)

for t in "${targets[@]}"; do
  corpus=$dir/corpus/$t
  artifacts=$dir/artifacts/$t
  log=$dir/$t.log
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp tests/fuzz/corpus/"$t"/* "$corpus"/
  echo "fuzzing $t for ${seconds}s"
  if ! "$dir/tests/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -max_len="${max_len[$t]}" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$t failed; input kept in $artifacts" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
done
echo "fuzzing passed"
