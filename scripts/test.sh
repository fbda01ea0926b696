#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite against SQLite and a throwaway
# MariaDB server. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

preset=debug
if [ "${CI:-}" = "true" ]; then preset=ci; fi

# Formatting is part of the test run.
mapfile -t sources < <(git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

./scripts/build.sh "$preset"

eval "$(./scripts/mariadb.sh start)"
trap './scripts/mariadb.sh stop "$MARIADB_TEST_DIR"' EXIT

ctest --preset "$preset" -j "$(nproc)"
