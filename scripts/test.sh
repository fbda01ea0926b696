#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite against SQLite and throwaway
# MariaDB and PostgreSQL servers. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

preset=debug
if [ "${CI:-}" = "true" ]; then preset=ci; fi

# Formatting is part of the test run.
mapfile -t sources < <(git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

# Includes point down the layers only (the libraries alone would let a header-only include pass).
./scripts/check-layers.sh

./scripts/build.sh "$preset"

# Both database servers start side by side (each takes a few seconds); every data test body
# runs on SQLite, MariaDB and PostgreSQL.
servers="$(mktemp -d /tmp/quillora-test-servers.XXXXXX)"
./scripts/mariadb.sh start >"$servers/mariadb" &
mariadb_start=$!
./scripts/postgres.sh start >"$servers/postgres" &
postgres_start=$!
stop_servers() {
  if [ -n "${MARIADB_TEST_DIR:-}" ]; then ./scripts/mariadb.sh stop "$MARIADB_TEST_DIR"; fi
  if [ -n "${POSTGRES_TEST_DIR:-}" ]; then ./scripts/postgres.sh stop "$POSTGRES_TEST_DIR"; fi
  rm -rf "$servers"
}
trap stop_servers EXIT
started=0
wait "$mariadb_start" || started=1
eval "$(cat "$servers/mariadb")"
wait "$postgres_start" || started=1
eval "$(cat "$servers/postgres")"
if [ "$started" -ne 0 ]; then
  echo "a test database server did not start" >&2
  exit 1
fi

ctest --preset "$preset" -j "$(nproc)"

# Every fuzz target for a few seconds, starting from its committed corpus: an input that once
# crashed a parser, or broke one of its checks, fails the run again.
./scripts/fuzz.sh all "${FUZZ_SECONDS:-5}"

# End-to-end suites: the built binary, headless chromium and an OpenID Connect relying party,
# all on loopback. The install is skipped while node_modules matches the lock file.
e2e=tests/e2e
lock_sum="$(cat "$e2e/package.json" "$e2e/package-lock.json" | sha256sum | cut -d' ' -f1)"
stamp="$e2e/node_modules/.installed-lock-sha256"
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  npm ci --prefix "$e2e" --no-audit --no-fund --loglevel=error >/dev/null
  echo "$lock_sum" >"$stamp"
fi
rm -rf "$e2e/artifacts"
# A suite that hangs (a navigation that never comes) fails after ten minutes instead of holding
# the run for ever (the limit applies to each file as a whole).
QUILLORA_BINARY="$PWD/build/$preset/src/quillora" node --test --test-timeout=600000 \
  --test-reporter=spec "$e2e/"
