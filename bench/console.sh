#!/usr/bin/env bash
# The console's user list with 100,000 users: for a SQLite file and a throwaway MariaDB, starts
# the release server on a fresh database, seeds the users in one transaction through
# quillora-bench-tool, signs in to the console as the first-run administrator and times the
# list (first and a deep page) and two searches (one user, many users) over one kept-alive
# connection, printing p50 and p95 in milliseconds. A figure, not a pass/fail check.
#
# Environment (all optional):
#   BENCH_TARGETS      "sqlite mariadb" (default) or either one
#   BENCH_USERS        users to seed (default 100000)
#   BENCH_REQUESTS     timed requests per page (default 100)
#   BENCH_SKIP_BUILD=1 use the existing release binary and tool
#   BENCH_BUILD_JOBS   parallel compile jobs of the build (default 8)
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "$0")" && pwd)"
REPO_DIR="$(dirname "$BENCH_DIR")"
# shellcheck source=lib.sh
source "$BENCH_DIR/lib.sh"

USERS="${BENCH_USERS:-100000}"
REQUESTS="${BENCH_REQUESTS:-100}"
read -r -a TARGETS <<<"${BENCH_TARGETS:-sqlite mariadb}"
BIN="$REPO_DIR/build/release/src/quillora"
TOOL="$REPO_DIR/build/release/bench/tools/quillora-bench-tool"
ADMIN_EMAIL="bench-admin@quillora.local"
ADMIN_PASSWORD="$(bench_random_secret)"

WORK="$(mktemp -d /tmp/quillora-console-bench.XXXXXX)"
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

# The pages timed: label=path. The deep page sits in the middle of the list.
PAGES=(
  "list-first=/admin/users"
  "list-deep=/admin/users?page=$((USERS / 20))"
  "search-one=/admin/users?query=user-$((USERS / 2))%40"
  "search-many=/admin/users?query=Family4"
)

# run_target sqlite|mariadb: appends "TARGET SEED_S LABEL P50 P95 ..." or "TARGET n/a" to
# ROWS_FILE; the caller stops what it started.
run_target() {
  local db="$1" db_env=() port base t0 t1
  case "$db" in
    sqlite) db_env=("QUILLORA_DB_DSN=file:$WORK/console-bench.db") ;;
    mariadb)
      bench_mariadb_start quillora_console_bench || { echo "$db n/a" >>"$ROWS_FILE"; return; }
      MARIADB_DIR="$BENCH_MARIADB_DIR"
      db_env=("${BENCH_DB_ENV[@]}")
      ;;
  esac
  port="$(bench_free_port)"
  base="http://127.0.0.1:$port"
  bench_start "$WORK/server-$db.log" env "${CLEAN_ENV[@]}" "QUILLORA_HOST=127.0.0.1" \
    "QUILLORA_PORT=$port" "QUILLORA_BASEURL=$base" "QUILLORA_ADMIN_EMAIL=$ADMIN_EMAIL" \
    "QUILLORA_ADMIN_PASSWORD=$ADMIN_PASSWORD" "${db_env[@]}" "$BIN"
  SERVER_PID="$BENCH_PID"
  if ! bench_wait_http "$base/health" 60 "$SERVER_PID"; then
    bench_log "$db: the server did not start: $(tail -1 "$WORK/server-$db.log")"
    echo "$db n/a" >>"$ROWS_FILE"
    return
  fi
  bench_log "$db: seeding $USERS users"
  t0="$(date +%s.%N)"
  if ! env "${CLEAN_ENV[@]}" "QUILLORA_BASEURL=$base" "${db_env[@]}" "$TOOL" seed-users "$USERS" \
    >/dev/null 2>"$WORK/tool-$db.log"; then
    bench_log "$db: seeding failed: $(tail -1 "$WORK/tool-$db.log")"
    echo "$db n/a" >>"$ROWS_FILE"
    return
  fi
  t1="$(date +%s.%N)"
  local out
  if ! out="$(python3 "$BENCH_DIR/console_measure.py" "$base" "$ADMIN_EMAIL" "$ADMIN_PASSWORD" \
    "$REQUESTS" "${PAGES[@]}" 2>"$WORK/measure-$db.log")"; then
    bench_log "$db: measuring failed: $(tail -1 "$WORK/measure-$db.log")"
    echo "$db n/a" >>"$ROWS_FILE"
    return
  fi
  echo "$db $(awk -v s="$t0" -v e="$t1" 'BEGIN { printf "%.1f", e - s }') $(echo "$out" | tr '\n' ' ')" \
    >>"$ROWS_FILE"
}

stop_target() {
  bench_stop "$SERVER_PID"
  SERVER_PID=""
  if [ -n "$MARIADB_DIR" ]; then
    "$REPO_DIR/scripts/mariadb.sh" stop "$MARIADB_DIR" || true
    MARIADB_DIR=""
  fi
}

for t in "${TARGETS[@]}"; do
  bench_log "target $t"
  run_target "$t"
  stop_target
done

echo "GET /admin/users with $USERS users, signed in to the console, $REQUESTS sequential requests per page, nproc=$(nproc)"
printf '%-8s %8s %-12s %9s %9s\n' target "seed s" page "p50 ms" "p95 ms"
while read -r target seed rest; do
  if [ "$seed" = n/a ]; then
    printf '%-8s %8s\n' "$target" n/a
    continue
  fi
  read -r -a cols <<<"$rest"
  for ((i = 0; i < ${#cols[@]}; i += 3)); do
    printf '%-8s %8s %-12s %9s %9s\n' "$target" "$seed" "${cols[i]}" "${cols[i + 1]}" "${cols[i + 2]}"
  done
done <"$ROWS_FILE"
