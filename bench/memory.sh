#!/usr/bin/env bash
# Resident memory of the server under a long mixed load: starts the release binary on a fresh
# SQLite file (or a throwaway MariaDB), registers a client-credentials client and a user token
# through quillora-bench-tool, then keeps four wrk loads running side by side (client-credentials
# tokens, userinfo, the discovery document and the key set) and samples the server's RSS. Prints
# the samples and the growth from the first minute to the end. A figure, not a pass/fail check.
#
# Environment (all optional):
#   BENCH_TARGET       sqlite (default) or mariadb
#   BENCH_DURATION     seconds of load (default 300)
#   BENCH_SAMPLE       seconds between samples (default 10)
#   BENCH_CONNS        connections of each of the four loads (default 16)
#   BENCH_SKIP_BUILD=1 use the existing release binary and tool
#   BENCH_BUILD_JOBS   parallel compile jobs of the build (default 8)
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "$0")" && pwd)"
REPO_DIR="$(dirname "$BENCH_DIR")"
# shellcheck source=lib.sh
source "$BENCH_DIR/lib.sh"

TARGET="${BENCH_TARGET:-sqlite}"
DURATION="${BENCH_DURATION:-300}"
SAMPLE="${BENCH_SAMPLE:-10}"
CONNS="${BENCH_CONNS:-16}"
SCOPE="bench-api:read"
BIN="$REPO_DIR/build/release/src/quillora"
TOOL="$REPO_DIR/build/release/bench/tools/quillora-bench-tool"

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

WORK="$(mktemp -d /tmp/quillora-memory-bench.XXXXXX)"
SERVER_PID=""
MARIADB_DIR=""
LOAD_PIDS=()
cleanup() {
  local pid
  for pid in "${LOAD_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${LOAD_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_stop "$SERVER_PID" 5
  if [ -n "$MARIADB_DIR" ]; then "$REPO_DIR/scripts/mariadb.sh" stop "$MARIADB_DIR" || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_build_release "$BIN" "$TOOL"

bench_clean_env
CLEAN_ENV=("${BENCH_CLEAN_ENV[@]}")

case "$TARGET" in
  sqlite) DB_ENV=("QUILLORA_DB_DSN=file:$WORK/memory-bench.db") ;;
  mariadb)
    bench_mariadb_start quillora_memory_bench || { echo "MariaDB did not start" >&2; exit 1; }
    MARIADB_DIR="$BENCH_MARIADB_DIR"
    DB_ENV=("${BENCH_DB_ENV[@]}")
    ;;
  *)
    echo "unknown target $TARGET" >&2
    exit 2
    ;;
esac

PORT="$(bench_free_port)"
BASE="http://127.0.0.1:$PORT"
bench_start "$WORK/server.log" env "${CLEAN_ENV[@]}" "QUILLORA_HOST=127.0.0.1" \
  "QUILLORA_PORT=$PORT" "QUILLORA_BASEURL=$BASE" \
  "QUILLORA_ADMIN_EMAIL=bench-admin@quillora.local" \
  "QUILLORA_ADMIN_PASSWORD=$(bench_random_secret)" "${DB_ENV[@]}" "$BIN"
SERVER_PID="$BENCH_PID"
if ! bench_wait_http "$BASE/health" 60 "$SERVER_PID"; then
  echo "the server did not start: $(tail -1 "$WORK/server.log")" >&2
  exit 1
fi
tool() { env "${CLEAN_ENV[@]}" "QUILLORA_BASEURL=$BASE" "${DB_ENV[@]}" "$TOOL" "$@" 2>>"$WORK/tool.log"; }
read -r ID SECRET <<<"$(tool register-client "$SCOPE")"
USER_TOKEN="$(tool user-token)"
IDLE_KIB="$(bench_rss_kib "$SERVER_PID")"

export BENCH_BODY="grant_type=client_credentials&client_id=$(bench_urlencode "$ID")&client_secret=$(bench_urlencode "$SECRET")&scope=$(bench_urlencode "$SCOPE")"
# Each load runs a little longer than the sampling, which stops them.
LOAD_S=$((DURATION + 2 * SAMPLE))
wrk_load() { wrk -t 2 -c "$CONNS" -d "${LOAD_S}s" --timeout 10s "$@" >"$WORK/wrk-${#LOAD_PIDS[@]}.txt" 2>&1 & LOAD_PIDS+=("$!"); }
wrk_load -s "$BENCH_DIR/lua/post_form.lua" "$BASE/auth/token"
wrk_load -H "Authorization: Bearer $USER_TOKEN" "$BASE/userinfo"
wrk_load "$BASE/.well-known/openid-configuration"
wrk_load "$BASE/certs"

bench_log "$TARGET: sampling RSS every ${SAMPLE}s for ${DURATION}s under load"
echo "Resident memory under a mixed load ($TARGET, 4 x $CONNS connections: token, userinfo, discovery, jwks)"
printf '%8s %10s\n' "time s" "rss MiB"
printf '%8s %10.1f  (idle, before the load)\n' 0 "$(awk -v k="$IDLE_KIB" 'BEGIN { print k / 1024 }')"
FIRST_MINUTE=""
LAST=""
for ((t = SAMPLE; t <= DURATION; t += SAMPLE)); do
  sleep "$SAMPLE"
  if ! bench_alive "$SERVER_PID"; then
    echo "the server exited: $(tail -1 "$WORK/server.log")" >&2
    exit 1
  fi
  LAST="$(bench_rss_kib "$SERVER_PID")"
  ((t <= 60)) && FIRST_MINUTE="$LAST"
  printf '%8s %10.1f\n' "$t" "$(awk -v k="$LAST" 'BEGIN { print k / 1024 }')"
done
for pid in "${LOAD_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
awk -v a="${FIRST_MINUTE:-$LAST}" -v b="$LAST" -v i="$IDLE_KIB" 'BEGIN {
  printf "idle %.1f MiB; after the first minute %.1f MiB; at the end %.1f MiB; growth since the first minute %+.1f%%\n",
    i / 1024, a / 1024, b / 1024, (a > 0 ? (b - a) * 100 / a : 0) }'
