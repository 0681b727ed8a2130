#!/usr/bin/env bash
# Installs the Debian packages the project needs, in three groups:
#   (no argument)  what the program needs to build and run: scripts/run.sh
#   tests          that, and the test bench: scripts/test.sh
#   bench          that, and what the benchmarks measure with or against: bench/perf.sh
# Only the test bench holds servers (Dovecot) and test tools; the program's group holds
# none. Idempotent: when everything is already there it only checks and returns.
set -euo pipefail
GROUP="${1:-program}"
case "$GROUP" in
  program | tests | bench) ;;
  *)
    echo "usage: $0 [tests|bench]" >&2
    exit 2
    ;;
esac
# The compiler and build tools, the libraries the program links with (their development
# packages), and what it calls at run time: fusermount3 for the sync root, xdg-open for
# the system's browser and file manager, the system's CA store for the court portal.
PACKAGES=(
  g++ cmake ninja-build pkg-config
  libmodest-dev libetpan-dev libgmime-3.0-dev
  libcurl4-gnutls-dev libcurl4 libssl-dev libsqlite3-dev nlohmann-json3-dev
  libpcre2-dev libicu-dev libsodium-dev libzip-dev uuid-dev libspdlog-dev
  libasio-dev zlib1g-dev libsecret-1-dev libidn2-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libfuse3-dev fuse3
  ca-certificates xdg-utils
)
# The test bench: the test framework and peers (cpp-httplib, Dovecot, the openssl command
# line for the test CA), the sanitizer and fuzzing compiler, a faster linker for the test
# builds (mold), a display and window manager for the window tests, a session bus and a
# Secret Service of the tests' own, the signer of the updater's packages, the JPEG library
# the fuzz target compares with, and the real tools the tests drive (qpdf, curl, editors in
# a terminal, LibreOffice through UNO).
if [ "$GROUP" != "program" ]; then
  PACKAGES+=(
    libgtest-dev libgmock-dev libcpp-httplib-dev
    dovecot-imapd openssl curl
    clang-19 libclang-rt-19-dev llvm-19 mold
    xvfb xauth openbox dbus
    minisign python3-dbus python3-gi libglib2.0-bin
    libjpeg62-turbo-dev
    qpdf
    vim nano tmux
    libreoffice-writer-nogui python3-uno
  )
fi
# The benchmarks' extras: isync's mbsync, the sqlite3 command line, Google Benchmark, libxml2
# for a streaming HTML parse, sshfs with OpenSSH's SFTP server, rclone. The build and the
# tests do not need them.
if [ "$GROUP" = "bench" ]; then
  PACKAGES+=(isync sqlite3 libbenchmark-dev libxml2-dev sshfs openssh-sftp-server rclone)
fi
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
