#!/usr/bin/env bash
# Installs what the program needs to build and run (scripts/install-deps.sh with no
# argument: no server, no test tool), builds the release program and starts it; arguments
# go to the program. Installing needs root or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
exec ./build-release/src/quorvane "$@"
