#!/usr/bin/env bash
# Counts the SQL statements the server runs for one request of each hot path (discovery, key
# set, userinfo, client-credentials token, code exchange, refresh grant), from its statement log
# (QUILLORA_LOGGER_DATABASE_TRACEALL=true), on a SQLite file and on a throwaway MariaDB. Each
# request is sent three times and the last one counted, so that start-up reads and the first
# reads of a cache are not counted. Transaction control (BEGIN, COMMIT) is not in the log.
#
# Environment (optional): BENCH_TARGETS ("sqlite mariadb"), BENCH_SKIP_BUILD=1, BENCH_OURS_BIN.
set -euo pipefail
trap 'echo "statements.sh: failed at line $LINENO" >&2' ERR

BENCH_DIR="$(cd "$(dirname "$0")" && pwd)"
REPO_DIR="$(dirname "$BENCH_DIR")"
# shellcheck source=lib.sh
source "$BENCH_DIR/lib.sh"

read -r -a TARGETS <<<"${BENCH_TARGETS:-sqlite mariadb}"
QUILLORA_BIN="${BENCH_OURS_BIN:-$REPO_DIR/build/release/src/quillora}"
BENCH_TOOL="${BENCH_TOOL:-$REPO_DIR/build/release/bench/tools/quillora-bench-tool}"
[ -n "${BENCH_OURS_BIN:-}" ] || bench_build_release "$QUILLORA_BIN" "$BENCH_TOOL"

WORK="$(mktemp -d /tmp/quillora-statements.XXXXXX)"
PID=""
MARIADB_DIR=""
cleanup() {
  bench_stop "$PID" 5
  if [ -n "$MARIADB_DIR" ]; then "$REPO_DIR/scripts/mariadb.sh" stop "$MARIADB_DIR" || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

bench_clean_env
DB_ENV=()
BASE=""
LOG=""

tool() { env "${BENCH_CLEAN_ENV[@]}" "QUILLORA_BASEURL=$BASE" "${DB_ENV[@]}" "$BENCH_TOOL" "$@" 2>>"$WORK/tool.log"; }

# statements NAME CURL_ARGS...: sends the request three times and prints how many statements the
# last one ran (the statement log is read until the answer has been logged as a whole).
statements() {
  local name="$1" before after i
  shift
  for i in 1 2 3; do
    before="$(grep -c 'sql statement took' "$LOG" || true)"
    curl -s -o "$WORK/answer" "$@" || true
    after="$(grep -c 'sql statement took' "$LOG" || true)"
  done
  printf '%-14s %4s\n' "$name" "$((after - before))"
  show "$((after - before))"
}

# show N: with BENCH_SHOW set, prints the last N statements of the log (table and position).
show() {
  [ -n "${BENCH_SHOW:-}" ] || return 0
  grep 'sql statement took' "$LOG" | tail -n "$1" | sed 's/.*query="//; s/ duration=.*file=/  @ /' | cut -c1-150 | sed 's/^/    /'
}

for target in "${TARGETS[@]}"; do
  DB_ENV=()
  case "$target" in
    sqlite) DB_ENV=("QUILLORA_DB_DSN=file:$WORK/statements.db") ;;
    mariadb)
      bench_mariadb_start quillora_statements || {
        echo "$target: MariaDB did not start" >&2
        continue
      }
      MARIADB_DIR="$BENCH_MARIADB_DIR"
      DB_ENV=("${BENCH_DB_ENV[@]}")
      ;;
    *) echo "unknown target $target" >&2 && exit 2 ;;
  esac
  port="$(bench_free_port)"
  BASE="http://127.0.0.1:$port"
  LOG="$WORK/$target.log"
  bench_start "$LOG" env "${BENCH_CLEAN_ENV[@]}" QUILLORA_HOST=127.0.0.1 "QUILLORA_PORT=$port" \
    QUILLORA_ADMIN_EMAIL=bench-admin@quillora.local "QUILLORA_ADMIN_PASSWORD=$(bench_random_secret)" \
    QUILLORA_LOGGER_DATABASE_TRACEALL=true "${DB_ENV[@]}" "$QUILLORA_BIN"
  PID="$BENCH_PID"
  bench_wait_http "$BASE/health" 60 "$PID" || {
    echo "$target: the server did not start" >&2
    exit 1
  }
  read -r cid csecret <<<"$(tool register-client bench-api:read)"
  user_token="$(tool user-token)"
  read -r code_id code_secret redirect <<<"$(tool register-code-client)"
  verifier="$(bench_random_secret)$(bench_random_secret)"
  tool codes 4 "$verifier" >"$WORK/codes"
  echo "$target (statements per request)"
  statements discovery "$BASE/.well-known/openid-configuration"
  statements jwks "$BASE/certs"
  statements userinfo -H "Authorization: Bearer $user_token" "$BASE/userinfo"
  statements token -d "grant_type=client_credentials&client_id=$cid&client_secret=$(bench_urlencode "$csecret")&scope=bench-api:read" "$BASE/auth/token"
  code_body="grant_type=authorization_code&client_id=$code_id&client_secret=$(bench_urlencode "$code_secret")&redirect_uri=$(bench_urlencode "$redirect")&code_verifier=$verifier"
  # Each exchange spends its own code; the refresh token of the last one is refreshed.
  exec 3<"$WORK/codes"
  before=0 after=0
  for i in 1 2 3; do
    read -r code <&3
    before="$(grep -c 'sql statement took' "$LOG" || true)"
    curl -s -o "$WORK/exchange" -d "$code_body&code=$code" "$BASE/auth/token"
    after="$(grep -c 'sql statement took' "$LOG" || true)"
  done
  exec 3<&-
  printf '%-14s %4s\n' code "$((after - before))"
  show "$((after - before))"
  refresh="$(bench_json_get refresh_token <"$WORK/exchange")"
  for i in 1 2 3; do
    before="$(grep -c 'sql statement took' "$LOG" || true)"
    curl -s -o "$WORK/refresh" -d "grant_type=refresh_token&client_id=$code_id&client_secret=$(bench_urlencode "$code_secret")&refresh_token=$refresh" "$BASE/auth/token"
    after="$(grep -c 'sql statement took' "$LOG" || true)"
    refresh="$(bench_json_get refresh_token <"$WORK/refresh")"
  done
  printf '%-14s %4s\n' refresh "$((after - before))"
  show "$((after - before))"
  bench_stop "$PID" 5
  PID=""
  if [ -n "$MARIADB_DIR" ]; then
    "$REPO_DIR/scripts/mariadb.sh" stop "$MARIADB_DIR" || true
    MARIADB_DIR=""
  fi
done
