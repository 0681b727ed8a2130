#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (-DQUORVANE_BENCH=ON) and runs the ones named,
# by default all five:
#   cache   the mail cache of a 100,000-message account (bench_cache)
#   portal  the portal's page readers against a raw parse (bench_portal, Google Benchmark)
#   sync    a mail run of the program against mbsync from one Dovecot (bench_sync; root)
#   syncroot  the desktop sync root (FUSE) against tmpfs, the store's file and plain
#           downloads, with 1,000 and 10,000 documents (bench_sync_root; root, /dev/fuse)
#   document  a 100 MB court document downloaded by the portal client against curl of the
#           same URL (bench_document)
#   syncscale the sync root at a firm's scale beside sshfs and rclone mount over the same
#           tree: 10 to 5,000 folders, folders of 20,000 and 50,000, first reads beside a
#           download, one revision's disk writes, one edit's CPU (bench_sync_scale; root)
#   mailidle  mail runs with nothing new at 2,000 and 20,000 messages (200,000 with
#           QUORVANE_BENCH_200K=1) beside mbsync, the first run of 5,001 folders and a long
#           suggestion list, each with the longest wait of another call (bench_mail_idle; root)
#   syncwrites  300 files copied with cp -a into a new folder of the sync root beside a plain
#           intent/upload/confirm loop, at 2 and 100 items per listing page (bench_sync_writes;
#           root, /dev/fuse)
# Installs what they need first: scripts/install-deps.sh with "bench" adds isync, the
# sqlite3 command line, Google Benchmark, sshfs, OpenSSH's SFTP server and rclone to the
# project's own packages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=ON >/dev/null
[ $# -gt 0 ] || set -- cache portal sync syncroot syncscale document
for which in "$@"; do
  case "$which" in
    cache)
      cmake --build build-bench -j "${JOBS:-3}" --target bench_cache
      echo "== mail cache"
      ./build-bench/bench/bench_cache "${ROUNDS:-15}" ;;
    portal)
      cmake --build build-bench -j "${JOBS:-3}" --target bench_portal
      echo "== portal pages"
      ./build-bench/bench/bench_portal --benchmark_enable_random_interleaving=true ;;
    sync)
      cmake --build build-bench -j "${JOBS:-3}" --target bench_sync quorvane-test
      echo "== mail run against mbsync"
      ./build-bench/bench/bench_sync "${ROUNDS:-11}" ;;
    syncroot)
      cmake --build build-bench -j "${JOBS:-3}" --target bench_sync_root
      echo "== desktop sync root"
      ./build-bench/bench/bench_sync_root ${SIZES:-1000 10000} ;;
    document)
      cmake --build build-bench -j "${JOBS:-3}" --target bench_document
      echo "== portal document against curl"
      ./build-bench/bench/bench_document ${DOCUMENT_MIB:-100} "${ROUNDS:-5}" ;;
    syncscale)
      cmake --build build-bench -j "${JOBS:-3}" --target bench_sync_scale
      echo "== desktop sync at a firm's scale"
      ./build-bench/bench/bench_sync_scale ;;
    mailidle)
      cmake --build build-bench -j "${JOBS:-3}" --target bench_mail_idle quorvane-test
      echo "== mail runs with nothing new, a big selection, a long suggestion list"
      ./build-bench/bench/bench_mail_idle idle "${ROUNDS:-5}"
      ./build-bench/bench/bench_mail_idle folders
      ./build-bench/bench/bench_mail_idle suggestions ;;
    syncwrites)
      cmake --build build-bench -j "${JOBS:-3}" --target bench_sync_writes
      echo "== desktop sync write-backs of a bulk copy"
      ./build-bench/bench/bench_sync_writes ;;
    *) echo "unknown benchmark: $which (cache, portal, sync, syncroot, syncscale, document, mailidle or syncwrites)" >&2; exit 2 ;;
  esac
done
