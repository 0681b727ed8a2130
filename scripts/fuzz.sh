#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19; AddressSanitizer, UndefinedBehaviorSanitizer,
# LeakSanitizer) in build-san, the sanitizer build of scripts/test.sh, then runs each for
# the given number of seconds (default 20) over a copy of its seeds in
# tests/fuzz/corpus/<name>/. Fails when any target reports a crash, a leak, a sanitizer
# finding or a time-out; the input that did it is kept in build-san/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/builds.sh
SECONDS_EACH=${1:-20}
JOBS=${QUORVANE_JOBS:-$(nproc)}

configure_sanitize
cmake --build build-san -j "$JOBS" --target fuzz_targets

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:suppressions=$ASAN_SUPPRESSIONS
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
OUT=build-san/fuzz
rm -rf "$OUT"
mkdir -p "$OUT/artifacts" "$OUT/logs" "$OUT/work"

run_one() {
  local name=$1
  local work=$OUT/work/$name
  mkdir -p "$work"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -rL "tests/fuzz/corpus/$name/." "$work/"; fi
  if "build-san/tests/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2560 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$name-" "$work" \
       >"$OUT/logs/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$OUT/logs/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED ($OUT/logs/$name.log)"
    tail -n 40 "$OUT/logs/$name.log"
    return 1
  fi
}
export -f run_one
export SECONDS_EACH OUT

names=()
for src in tests/fuzz/*_fuzz.cpp; do
  n=$(basename "$src" .cpp)
  names+=("${n%_fuzz}")
done
# One target per core, the others waiting their turn.
if printf '%s\n' "${names[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}; then
  echo "fuzzing: ${#names[@]} targets, no findings"
else
  echo "fuzzing: findings (see above)"
  exit 1
fi
