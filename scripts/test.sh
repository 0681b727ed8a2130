#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer; then every fuzz target for
# about 20 seconds (scripts/fuzz.sh), failing on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)

run_pass() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
}

echo "== tests (normal build)"
run_pass build
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_pass build-asan -DQUORVANE_SANITIZE=ON
echo "== fuzzing (libFuzzer, ASan + UBSan + LeakSanitizer)"
bash scripts/fuzz.sh "${QUORVANE_FUZZ_SECONDS:-20}"
