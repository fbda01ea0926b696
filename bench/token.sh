#!/usr/bin/env bash
# Client-credentials throughput of POST /auth/token against the machine's RSA-4096 signing
# limit. For a SQLite file and a throwaway MariaDB: starts the release server on a fresh
# database, registers a confidential client through quillora-bench-tool, runs wrk and prints
# tokens/s, p50 and p99 latency, and tokens/s as a fraction of
# `openssl speed -multi $(nproc) rsa4096` (measured before and after the load; the better run
# counts). A figure, not a pass/fail check.
#
# Environment (all optional):
#   BENCH_TARGETS      "sqlite mariadb" (default) or either one
#   BENCH_DURATION     wrk duration (default 10s)
#   BENCH_CONNS        connections (default 64)
#   BENCH_WRK_THREADS  wrk threads (default 4)
#   BENCH_SKIP_BUILD=1 use the existing release binary and tool
#   BENCH_BUILD_JOBS   parallel compile jobs of the build (default 8)
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "$0")" && pwd)"
REPO_DIR="$(dirname "$BENCH_DIR")"
# shellcheck source=lib.sh
source "$BENCH_DIR/lib.sh"

DURATION="${BENCH_DURATION:-10s}"
CONNS="${BENCH_CONNS:-64}"
read -r -a TARGETS <<<"${BENCH_TARGETS:-sqlite mariadb}"
SCOPE="bench-api:read"
BIN="$REPO_DIR/build/release/src/quillora"
TOOL="$REPO_DIR/build/release/bench/tools/quillora-bench-tool"

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

WORK="$(mktemp -d /tmp/quillora-token-bench.XXXXXX)"
ROWS_FILE="$WORK/rows.txt"
: >"$ROWS_FILE"
SERVER_PID=""
MARIADB_DIR=""
cleanup() {
  bench_stop "$SERVER_PID" 5
  if [ -n "$MARIADB_DIR" ]; then "$REPO_DIR/scripts/mariadb.sh" stop "$MARIADB_DIR" || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_build_release "$BIN" "$TOOL"


bench_clean_env
CLEAN_ENV=("${BENCH_CLEAN_ENV[@]}")

# run_target sqlite|mariadb: appends "TARGET RPS P50 P99 ERRORS CPU_S_PER_S" or "TARGET n/a" to
# ROWS_FILE; the caller stops what it started.
run_target() {
  local db="$1" db_env=() port base
  case "$db" in
    sqlite) db_env=("QUILLORA_DB_DSN=file:$WORK/token-bench.db") ;;
    mariadb)
      bench_mariadb_start quillora_token_bench || { echo "$db n/a" >>"$ROWS_FILE"; return; }
      MARIADB_DIR="$BENCH_MARIADB_DIR"
      db_env=("${BENCH_DB_ENV[@]}")
      ;;
  esac
  port="$(bench_free_port)"
  base="http://127.0.0.1:$port"
  bench_start "$WORK/server-$db.log" env "${CLEAN_ENV[@]}" "QUILLORA_HOST=127.0.0.1" \
    "QUILLORA_PORT=$port" "QUILLORA_BASEURL=$base" \
    "QUILLORA_ADMIN_EMAIL=bench-admin@quillora.local" \
    "QUILLORA_ADMIN_PASSWORD=$(bench_random_secret)" "${db_env[@]}" "$BIN"
  SERVER_PID="$BENCH_PID"
  if ! bench_wait_http "$base/health" 60 "$SERVER_PID"; then
    bench_log "$db: the server did not start: $(tail -1 "$WORK/server-$db.log")"
    echo "$db n/a" >>"$ROWS_FILE"
    return
  fi
  local creds id secret body status
  if ! creds="$(env "${CLEAN_ENV[@]}" "QUILLORA_BASEURL=$base" "${db_env[@]}" "$TOOL" \
    register-client "$SCOPE" 2>"$WORK/tool-$db.log")"; then
    bench_log "$db: registration failed: $(tail -1 "$WORK/tool-$db.log")"
    echo "$db n/a" >>"$ROWS_FILE"
    return
  fi
  read -r id secret <<<"$creds"
  body="grant_type=client_credentials&client_id=$(bench_urlencode "$id")&client_secret=$(bench_urlencode "$secret")&scope=$(bench_urlencode "$SCOPE")"
  status="$(bench_http_status POST "$base/auth/token" "$body")"
  if [ "$status" != 200 ]; then
    bench_log "$db: POST /auth/token answers $status"
    echo "$db n/a" >>"$ROWS_FILE"
    return
  fi
  BENCH_BODY="$body" bench_wrk 16 2s "$base/auth/token" "$BENCH_DIR/lua/post_form.lua" >/dev/null
  local cpu0 cpu1 t0 t1 out
  cpu0="$(bench_cpu_seconds "$SERVER_PID")"
  t0="$(date +%s.%N)"
  out="$(BENCH_BODY="$body" bench_wrk "$CONNS" "$DURATION" "$base/auth/token" "$BENCH_DIR/lua/post_form.lua")"
  t1="$(date +%s.%N)"
  cpu1="$(bench_cpu_seconds "$SERVER_PID")"
  echo "$db $out $(awk -v a="$cpu0" -v b="$cpu1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.2f", (b - a) / (e - s) }')" >>"$ROWS_FILE"
}

stop_target() {
  bench_stop "$SERVER_PID"
  SERVER_PID=""
  if [ -n "$MARIADB_DIR" ]; then
    "$REPO_DIR/scripts/mariadb.sh" stop "$MARIADB_DIR" || true
    MARIADB_DIR=""
  fi
}

bench_log "measuring the RSA-4096 signing limit"
SIGN_BEFORE="$(bench_rsa4096_sign_per_s "$(nproc)")"
for t in "${TARGETS[@]}"; do
  bench_log "target $t"
  run_target "$t"
  stop_target
done
bench_log "measuring the RSA-4096 signing limit again"
SIGN_AFTER="$(bench_rsa4096_sign_per_s "$(nproc)")"
# Other work on the machine only ever lowers a run, so the better run is the closer estimate.
LIMIT="$(awk -v a="$SIGN_BEFORE" -v b="$SIGN_AFTER" 'BEGIN { a += 0; b += 0; print (a > b ? a : b) }')"

echo "POST /auth/token client_credentials, $CONNS connections, $DURATION, nproc=$(nproc)"
echo "RSA-4096 sign/s with $(nproc) processes: $SIGN_BEFORE before, $SIGN_AFTER after (limit $LIMIT)"
printf '%-8s %10s %9s %9s %7s %8s %9s\n' target "tokens/s" "p50 ms" "p99 ms" errors "cpu-s/s" "of limit"
while read -r target rps p50 p99 errors cpu; do
  if [ "$rps" = n/a ] || [ "$rps" = fail ]; then
    printf '%-8s %10s\n' "$target" "$rps"
    continue
  fi
  printf '%-8s %10s %9s %9s %7s %8s %9s\n' "$target" "$rps" "$p50" "$p99" "$errors" "$cpu" \
    "$(awk -v r="$rps" -v l="$LIMIT" 'BEGIN { if (l > 0) printf "%.2f", r / l; else print "?" }')"
done <"$ROWS_FILE"
echo "Load generator (wrk) runs on the same machine and takes CPU from the server."
