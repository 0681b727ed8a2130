#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build (GCC) and
# once under AddressSanitizer + UndefinedBehaviorSanitizer (clang), then every fuzz target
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
ctest --test-dir build --output-on-failure -j "$TEST_JOBS" --timeout 600 "${RETRY[@]}"
took "normal tests"

echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:suppressions=$ASAN_SUPPRESSIONS
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure_sanitize
cmake --build build-san -j "$JOBS"
took "sanitizer build (with the fuzz targets)"
ctest --test-dir build-san --output-on-failure -j "$TEST_JOBS" --timeout 600 "${RETRY[@]}"
took "sanitizer tests"

echo "== fuzzing (libFuzzer, ASan + UBSan + LeakSanitizer)"
# 5 seconds a target keeps the whole command within 40 minutes on two cores; a longer run of
# the fuzzers alone is `bash scripts/fuzz.sh <seconds>`.
bash scripts/fuzz.sh "${QUORVANE_FUZZ_SECONDS:-5}"
took "fuzzing"
echo "== all: $((SECONDS - START)) s"
