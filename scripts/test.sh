#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build (GCC) and
# once under AddressSanitizer + UndefinedBehaviorSanitizer (clang; built beside the normal
# tests, at the lowest priority), then every fuzz target
# for about 5 seconds (scripts/fuzz.sh), failing on any finding. The sanitizer build holds
# the fuzz targets too, so the program is compiled twice, not three times. Each part says
# how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/builds.sh
JOBS=$(nproc)
# Most tests wait on a server, a mount or a timer rather than compute: twice as many as
# there are cores keep the cores busy, and the tests are meant to pass on a busy machine.
TEST_JOBS=$((JOBS * 2))
# A test that fails is run once more, and the pass fails only when it fails again; each
# such test is named in the output ("Passed" after a "Failed" line), so a race that shows
# only on a busy machine is seen rather than hidden.
RETRY=(--repeat until-pass:2)
START=$SECONDS
mark=$SECONDS
took() { echo "== $1: $((SECONDS - mark)) s"; mark=$SECONDS; }

bash scripts/install-deps.sh tests
took "install"

echo "== tests (normal build)"
configure_normal
cmake --build build -j "$JOBS"
took "normal build"
# The sanitizer build runs beside the normal tests at the lowest priority: it takes the
# processor time the tests leave while they wait (a quarter of it on two cores), and gives
# it back whenever a test wants it. Its output goes to build-san/build.log, shown if it fails.
# (The build runs the test programs to list their tests, so the sanitizers' options come first.)
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:suppressions=$ASAN_SUPPRESSIONS
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure_sanitize
setsid nice -n 19 cmake --build build-san -j "$JOBS" >build-san/build.log 2>&1 &
SAN_BUILD=$!
trap 'kill -- -"$SAN_BUILD" 2>/dev/null || true' EXIT
ctest --test-dir build --output-on-failure -j "$TEST_JOBS" --timeout 600 "${RETRY[@]}"
took "normal tests (the sanitizer build beside them)"

echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
if ! wait "$SAN_BUILD"; then
  grep -B2 -A20 -m5 'FAILED:' build-san/build.log || tail -n 100 build-san/build.log
  echo "sanitizer build failed (build-san/build.log)"
  exit 1
fi
trap - EXIT
grep -A5 'warning:' build-san/build.log || true
took "sanitizer build (with the fuzz targets), what was left of it"
ctest --test-dir build-san --output-on-failure -j "$TEST_JOBS" --timeout 600 "${RETRY[@]}"
took "sanitizer tests"

echo "== fuzzing (libFuzzer, ASan + UBSan + LeakSanitizer)"
# 5 seconds a target keeps the whole command within 40 minutes on two cores; a longer run of
# the fuzzers alone is `bash scripts/fuzz.sh <seconds>`.
bash scripts/fuzz.sh "${QUORVANE_FUZZ_SECONDS:-5}"
took "fuzzing"
echo "== all: $((SECONDS - START)) s"
