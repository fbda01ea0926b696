#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run the server; with QUILLORA_FUZZ_DEPS=1
# also what the fuzz targets need. Idempotent and non-interactive; skips what is already installed.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-format git
  # libraries
  libboost-dev libssl-dev openssl
  libsoci-dev libsqlite3-dev sqlite3 libmariadb-dev libsoci-postgresql4.0 libpq-dev
  libkainjow-mustache-dev nlohmann-json3-dev libexpected-dev
  libcrypt-dev liboath-dev libqrencode-dev libpng-dev libgumbo-dev
  iso-codes libphonenumber-dev libhowardhinnant-date-dev tzdata
  uap-core libyaml-cpp-dev libre2-dev libcurl4-openssl-dev libicu-dev
  # tests
  libgtest-dev libgmock-dev mariadb-server mariadb-client python3-aiosmtpd
  postgresql-15 postgresql-client-15
  # the Galera suites (scripts/galera.sh): the replication provider and the state transfer
  galera-4 rsync
  chromium wrk prometheus
)
# The fuzz targets (scripts/fuzz.sh, run by scripts/test.sh): clang with libFuzzer and the
# sanitizer runtimes.
if [ "${QUILLORA_FUZZ_DEPS:-}" = "1" ]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and npm drive the stylesheet build and the browser suite.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
