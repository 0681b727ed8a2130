#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with (and, with the
# argument "bench", the benchmarks' extras).
# Idempotent: when everything is already there it only checks and returns.
set -euo pipefail
PACKAGES=(
  g++ cmake ninja-build pkg-config
  libmodest-dev libetpan-dev libgmime-3.0-dev libcpp-httplib-dev
  libcurl4-gnutls-dev libcurl4 libssl-dev libsqlite3-dev nlohmann-json3-dev
  libpcre2-dev libicu-dev libsodium-dev libzip-dev uuid-dev libspdlog-dev
  libasio-dev zlib1g-dev libsecret-1-dev libidn2-dev
  dovecot-imapd openssl ca-certificates curl
  libgtest-dev libgmock-dev
  clang-19 libclang-rt-19-dev llvm-19
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth openbox dbus
  minisign python3-dbus python3-gi libglib2.0-bin
  libfuse3-dev fuse3
  libjpeg62-turbo-dev
  qpdf
  vim nano tmux
  libreoffice-writer-nogui python3-uno
)
# With the argument "bench": also what bench/ measures with or against (isync's mbsync, the
# sqlite3 command line, Google Benchmark, libxml2 for a streaming HTML parse, sshfs with
# OpenSSH's SFTP server, rclone). The build and the tests do not need them.
if [ "${1:-}" = "bench" ]; then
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
