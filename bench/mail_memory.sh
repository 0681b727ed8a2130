#!/usr/bin/env bash
# Builds the program and the memory benchmark in build-bench/ and runs it with the sizes
# given (messages, attachment MiB), by default 5 messages of 20 MiB, then 10 of 20, then
# 1 of 60, each beside mbsync pulling the same INBOX ("bodies 99" measures one message of
# 99 MiB that is all body instead). Needs Dovecot and root, like the mail
# tests; installs mbsync (isync) first, with the other bench extras
# (scripts/install-deps.sh bench), as perf.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target bench_mail_memory quorvane-test
if [ $# -gt 0 ]; then
  ./build-bench/bench/bench_mail_memory "$@"
else
  for sizes in "5 20" "10 20" "1 60"; do
    # shellcheck disable=SC2086
    ./build-bench/bench/bench_mail_memory $sizes
    echo
  done
fi
