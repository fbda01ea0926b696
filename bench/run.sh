#!/usr/bin/env bash
# Load-tests the protocol endpoints of Quillora (SQLite, MariaDB and PostgreSQL) and of a certified reference
# provider (one process and a cluster with one worker per core) on 127.0.0.1, and prints one
# table: requests/s and latency per endpoint and connection count, server CPU and memory, and
# token throughput as a fraction of the machine's RSA-4096 signing limit. For Quillora it also
# measures the authorization-code exchange (code -> access, id and refresh token), spending
# codes minted just before each measurement, each once, and complete password sign-ins
# (authorize -> password -> code -> token, a fresh HTTP session each, signin_load.py) against
# their limit: cores / the time of one cost-10 bcrypt hash (quillora-bench-tool bcrypt-time).
# Every row records the server's CPU seconds per request (/proc utime + stime of its process
# group before and after the row, over the requests the row counted).
#
# Environment (all optional):
#   BENCH_TARGETS   targets to run (default "ours-sqlite ours-sqlite-metrics ours-mariadb
#                   ours-mariadb-metrics ours-postgres ours-postgres-metrics peer-single
#                   peer-cluster"; a -metrics target runs the
#                   token and userinfo rows again with QUILLORA_METRICS_ENABLED=true, to compare)
#   BENCH_DURATION  wrk duration of one measurement (default 5s; under 50s, as codes expire
#                   60 seconds after they were minted)
#   BENCH_WARMUP    unrecorded wrk run before each endpoint (default 1s; 0 to skip)
#   BENCH_CONNS     connection counts (default "1 16 64")
#   BENCH_REPEAT    wrk runs per cell, of which the one with the most requests/s is shown (other
#                   work on the machine only ever lowers a run; errors of all runs are added up;
#                   default 1)
#   BENCH_WRK_THREADS  wrk threads, capped at the connection count (default 4)
#   BENCH_SKIP_BUILD=1 use the existing release binary instead of running scripts/build.sh
#   BENCH_OURS_BIN  server binary to run (default build/release/src/quillora; implies no build)
#   BENCH_SQLITE_DSN   SQLite data source for ours-sqlite (default: a file in the work directory)
#   BENCH_START_TIMEOUT  seconds a server may take to answer after its start (default 60)
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "$0")" && pwd)"
REPO_DIR="$(dirname "$BENCH_DIR")"
# shellcheck source=lib.sh
source "$BENCH_DIR/lib.sh"

DURATION="${BENCH_DURATION:-5s}"
WARMUP="${BENCH_WARMUP:-1s}"
read -r -a CONNS <<<"${BENCH_CONNS:-1 16 64}"
REPEAT="${BENCH_REPEAT:-1}"
read -r -a TARGETS <<<"${BENCH_TARGETS:-ours-sqlite ours-sqlite-metrics ours-mariadb ours-mariadb-metrics ours-postgres ours-postgres-metrics peer-single peer-cluster}"
START_TIMEOUT="${BENCH_START_TIMEOUT:-60}"
SCOPE="bench-api:read"
QUILLORA_BIN="${BENCH_OURS_BIN:-$REPO_DIR/build/release/src/quillora}"

WORK="$(mktemp -d /tmp/quillora-bench.XXXXXX)"
RESULTS_DIR="$BENCH_DIR/results"
ROWS="$WORK/rows.txt"
SUMMARY="$WORK/summary.txt"
NOTES="$WORK/notes.txt"
: >"$ROWS"
: >"$SUMMARY"
: >"$NOTES"

# Everything started here is recorded and stopped by PID on exit.
STARTED_PIDS=()
SAMPLER_PID=""
DB_SAMPLER_PID=""
MARIADB_DIR=""
POSTGRES_DIR=""

cleanup() {
  local pid
  for pid in $SAMPLER_PID $DB_SAMPLER_PID; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED_PIDS[@]}"; do bench_stop "$pid" 5; done
  if [ -n "$MARIADB_DIR" ]; then "$REPO_DIR/scripts/mariadb.sh" stop "$MARIADB_DIR" || true; fi
  if [ -n "$POSTGRES_DIR" ]; then "$REPO_DIR/scripts/postgres.sh" stop "$POSTGRES_DIR" || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

note() { echo "$1: $2" >>"$NOTES"; }

forget_pid() {
  local keep=() p
  for p in "${STARTED_PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  STARTED_PIDS=("${keep[@]}")
}



now_s() { date +%s.%N; }

# ---------------------------------------------------------------------------------------------
# Target state, filled by the start/prepare functions of each target:
#   T_PID        leader of the server's process group (CPU and memory are counted over it)
#   T_DB_PID     database server process counted separately (empty when none)
#   T_DB_ENV     the QUILLORA_DB_* settings (NAME=value) the server was started with
#   T_BASE       base URL
#   T_TOKEN_URL, T_TOKEN_BODY         client-credentials request (empty: n/a, reason in T_NA_TOKEN)
#   T_DISCOVERY_URL, T_JWKS_URL       discovery document and key set
#   T_USERINFO_URL, T_USER_TOKEN      userinfo with a user-bound bearer token (empty: n/a)
#   T_CODE_BODY, T_CODE_VERIFIER      code exchange form without the code, and the PKCE verifier
#                                     the minted codes are bound to (empty: n/a, or not measured
#                                     when T_NA_CODE is empty too)
reset_target() {
  T_PID="" T_DB_PID="" T_BASE="" T_LOG=""
  T_DB_ENV=()
  T_TOKEN_URL="" T_TOKEN_BODY="" T_NA_TOKEN=""
  T_DISCOVERY_URL="" T_JWKS_URL=""
  T_USERINFO_URL="" T_USER_TOKEN="" T_NA_USERINFO=""
  T_CODE_BODY="" T_CODE_VERIFIER="" T_NA_CODE=""
  T_SIGNIN_ARGS=() T_NA_SIGNIN=""
}

# Reads the endpoints from the discovery document when it answers; keeps the given defaults
# otherwise, so each endpoint is still probed on its own.
discover_endpoints() {
  local doc v
  doc="$(curl -s --max-time 10 -f "$T_DISCOVERY_URL" || true)"
  [ -n "$doc" ] || return 0
  v="$(bench_json_get token_endpoint <<<"$doc")"
  [ -n "$v" ] && T_TOKEN_URL="$v"
  v="$(bench_json_get jwks_uri <<<"$doc")"
  [ -n "$v" ] && T_JWKS_URL="$v"
  v="$(bench_json_get userinfo_endpoint <<<"$doc")"
  [ -n "$v" ] && T_USERINFO_URL="$v"
  return 0
}

# ---------------------------------------------------------------------------------------------
# Quillora

OURS_BUILD_STATE=""  # "", ok or failed

ours_build() {
  [ -n "$OURS_BUILD_STATE" ] && return 0
  if { [ "${BENCH_SKIP_BUILD:-0}" = 1 ] || [ -n "${BENCH_OURS_BIN:-}" ]; } && [ -x "$QUILLORA_BIN" ]; then
    OURS_BUILD_STATE=ok
    return 0
  fi
  bench_log "building the release binary"
  if "$REPO_DIR/scripts/build.sh" release >"$WORK/build.log" 2>&1 && [ -x "$QUILLORA_BIN" ]; then
    OURS_BUILD_STATE=ok
  else
    OURS_BUILD_STATE=failed
    tail -20 "$WORK/build.log" >&2 || true
  fi
}

# ours_start sqlite|mariadb|postgres: starts the release binary with a fresh database and waits until it
# answers HTTP. Returns non-zero (reason noted) when it cannot be brought up.
ours_start() {
  local db="$1" name="ours-$1" port env_args=() db_env=() metrics=""
  if [[ "$db" == *-metrics ]]; then
    metrics=1
    db="${db%-metrics}"
  fi
  ours_build
  if [ "$OURS_BUILD_STATE" != ok ]; then
    note "$name" "release build failed (see scripts/build.sh release)"
    return 1
  fi
  ours_build_tool || note "$name" "the benchmark tool did not build"
  port="$(bench_free_port)"
  # Settings from the caller's shell (another database, TLS) must not leak into the target.
  local v
  for v in $(compgen -e | grep '^QUILLORA_' || true); do env_args+=(-u "$v"); done
  env_args+=(
    "QUILLORA_HOST=127.0.0.1"
    "QUILLORA_PORT=$port"
    "QUILLORA_ADMIN_EMAIL=bench-admin@quillora.local"
    "QUILLORA_ADMIN_PASSWORD=$(bench_random_secret)"
  )
  [ -n "$metrics" ] && env_args+=("QUILLORA_METRICS_ENABLED=true")
  case "$db" in
    sqlite)
      # A file, not the in-memory default, so that a tool can write into the same database.
      db_env+=("QUILLORA_DB_DSN=${BENCH_SQLITE_DSN:-file:$WORK/$name.db}")
      ;;
    mariadb)
      if ! command -v mariadbd >/dev/null; then
        note "$name" "mariadbd is not installed"
        return 1
      fi
      if ! bench_mariadb_start quillora_bench; then
        note "$name" "MariaDB did not start"
        return 1
      fi
      MARIADB_DIR="$BENCH_MARIADB_DIR"
      T_DB_PID="$(cat "$MARIADB_DIR/pid" 2>/dev/null || true)"
      db_env+=("${BENCH_DB_ENV[@]}")
      ;;
    postgres)
      if ! ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1; then
        note "$name" "postgresql is not installed"
        return 1
      fi
      if ! bench_postgres_start quillora_bench; then
        note "$name" "PostgreSQL did not start"
        return 1
      fi
      POSTGRES_DIR="$BENCH_POSTGRES_DIR"
      # The postmaster, counted with its children: every connection's backend process.
      T_DB_PID="$(head -n 1 "$POSTGRES_DIR/data/postmaster.pid" 2>/dev/null || true)"
      db_env+=("${BENCH_DB_ENV[@]}")
      ;;
  esac
  T_DB_ENV=("${db_env[@]}")
  T_BASE="http://127.0.0.1:$port"
  T_LOG="$WORK/$name.log"
  bench_start "$T_LOG" env "${env_args[@]}" "${db_env[@]}" "$QUILLORA_BIN"
  T_PID="$BENCH_PID"
  STARTED_PIDS+=("$T_PID")
  if ! bench_wait_http "$T_BASE/health" "$START_TIMEOUT" "$T_PID"; then
    if bench_alive "$T_PID"; then
      note "$name" "no HTTP answer within ${START_TIMEOUT}s"
    else
      local rc=""
      wait "$T_PID" 2>/dev/null || rc=$?
      note "$name" "server exited at start${rc:+ (status $rc)}; last log line: $(tail -1 "$T_LOG" 2>/dev/null)"
    fi
    return 1
  fi
  return 0
}

ours_stop() {
  if [ -n "$T_PID" ]; then
    bench_stop "$T_PID"
    forget_pid "$T_PID"
  fi
  if [ -n "$MARIADB_DIR" ]; then
    "$REPO_DIR/scripts/mariadb.sh" stop "$MARIADB_DIR" || true
    MARIADB_DIR=""
  fi
  if [ -n "$POSTGRES_DIR" ]; then
    "$REPO_DIR/scripts/postgres.sh" stop "$POSTGRES_DIR" || true
    POSTGRES_DIR=""
  fi
}

BENCH_TOOL="$REPO_DIR/build/release/bench/tools/quillora-bench-tool"
BENCH_TOOL_STATE=""  # "", ok or failed

# The registration tool comes from the release tree, configured to build it.
ours_build_tool() {
  [ "$BENCH_TOOL_STATE" = ok ] && return 0
  [ "$BENCH_TOOL_STATE" = failed ] && return 1
  if [ "${BENCH_SKIP_BUILD:-0}" = 1 ] && [ -x "$BENCH_TOOL" ]; then
    BENCH_TOOL_STATE=ok
    return 0
  fi
  bench_log "building the benchmark tool"
  if (cd "$REPO_DIR" && cmake --preset release -DQUILLORA_BUILD_BENCH_TOOLS=ON &&
    cmake --build --preset release -j "${BENCH_BUILD_JOBS:-8}" --target quillora-bench-tool) >"$WORK/tool-build.log" 2>&1 &&
    [ -x "$BENCH_TOOL" ]; then
    BENCH_TOOL_STATE=ok
    return 0
  fi
  BENCH_TOOL_STATE=failed
  tail -20 "$WORK/tool-build.log" >&2 || true
  return 1
}

# ours_tool ARGS...: runs the tool on the target's database, with none of the caller's settings.
ours_tool() {
  local env_args=() v
  for v in $(compgen -e | grep '^QUILLORA_' || true); do env_args+=(-u "$v"); done
  env "${env_args[@]}" "QUILLORA_BASEURL=$T_BASE" "${T_DB_ENV[@]}" "$BENCH_TOOL" "$@" 2>>"$WORK/tool.log"
}

# Hook, called once the server answers: registers the confidential client-credentials test
# client (resource "bench-api" with the permission "read", a client with client credentials
# enabled that holds it) and prints "CLIENT_ID CLIENT_SECRET". The tool writes into the target's
# database; when it cannot be built or fails, this returns 1 and the token rows read n/a.
ours_register_client() {
  ours_build_tool || return 1
  ours_tool register-client "$SCOPE"
}

# Hook, called after ours_register_client: prints an access token of an enabled user that
# carries the scope authserver:userinfo, minted by the same tool with the current signing key.
# Returns 1 when there is none, and the userinfo rows read n/a.
ours_user_token() {
  ours_build_tool || return 1
  ours_tool user-token
}

ours_prepare() {
  T_DISCOVERY_URL="$T_BASE/.well-known/openid-configuration"
  T_TOKEN_URL="$T_BASE/auth/token"
  T_JWKS_URL="$T_BASE/certs"
  T_USERINFO_URL="$T_BASE/userinfo"
  discover_endpoints
  local creds id secret
  if creds="$(ours_register_client)" && [ -n "$creds" ]; then
    read -r id secret <<<"$creds"
    T_TOKEN_BODY="grant_type=client_credentials&client_id=$(bench_urlencode "$id")&client_secret=$(bench_urlencode "$secret")&scope=$(bench_urlencode "$SCOPE")"
  else
    T_NA_TOKEN="no client-credentials client registered (ours_register_client)"
  fi
  if ! T_USER_TOKEN="$(ours_user_token)" || [ -z "$T_USER_TOKEN" ]; then
    T_USER_TOKEN=""
    T_NA_USERINFO="no user access token (ours_user_token)"
  fi
  local redirect
  if ours_build_tool && creds="$(ours_tool register-code-client)" && [ -n "$creds" ]; then
    read -r id secret redirect <<<"$creds"
    T_CODE_VERIFIER="$(bench_random_secret)$(bench_random_secret)"
    T_CODE_BODY="grant_type=authorization_code&client_id=$(bench_urlencode "$id")&client_secret=$(bench_urlencode "$secret")&redirect_uri=$(bench_urlencode "$redirect")&code_verifier=$T_CODE_VERIFIER"
    # One user per concurrent sign-in (signin_load.py), as many as the largest connection count.
    local password most=1 c
    for c in "${CONNS[@]}"; do ((c > most)) && most="$c"; done
    if password="$(ours_tool signin-users "$most")" && [ -n "$password" ]; then
      T_SIGNIN_ARGS=("$T_BASE" "$id" "$secret" "$redirect" "signin-{n}@bench.example.test" "$password")
    else
      T_NA_SIGNIN="no sign-in users (quillora-bench-tool signin-users)"
    fi
  else
    T_NA_CODE="no authorization-code client registered (quillora-bench-tool register-code-client)"
    T_NA_SIGNIN="$T_NA_CODE"
  fi
}

# ---------------------------------------------------------------------------------------------
# Reference provider

PEER_KEY="$WORK/peer-signing-key.pem"
PEER_SECRET="$(bench_random_secret)"
PEER_USER_TOKEN="$(bench_random_secret)"

peer_install() {
  if [ ! -d "$BENCH_DIR/peer/node_modules/oidc-provider" ]; then
    bench_log "installing the reference provider (npm ci)"
    (cd "$BENCH_DIR/peer" && npm ci --no-audit --no-fund >"$WORK/npm.log" 2>&1) || return 1
  fi
  if [ ! -f "$PEER_KEY" ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$PEER_KEY" 2>/dev/null || return 1
  fi
}

# peer_start single|cluster
peer_start() {
  local mode="$1" name="peer-$1" port args=()
  if ! peer_install; then
    note "$name" "npm ci or key generation failed"
    return 1
  fi
  port="$(bench_free_port)"
  args=(--port "$port")
  [ "$mode" = cluster ] && args+=(--cluster)
  T_BASE="http://127.0.0.1:$port"
  T_LOG="$WORK/$name.log"
  bench_start "$T_LOG" env \
    BENCH_PEER_KEY="$PEER_KEY" BENCH_PEER_CLIENT_ID=bench-client \
    BENCH_PEER_CLIENT_SECRET="$PEER_SECRET" BENCH_PEER_USER_TOKEN="$PEER_USER_TOKEN" \
    node "$BENCH_DIR/peer/server.js" "${args[@]}"
  T_PID="$BENCH_PID"
  STARTED_PIDS+=("$T_PID")
  local i
  # The cluster accepts connections once the first worker listens; wait for all of them.
  for ((i = 0; i < START_TIMEOUT * 10; i++)); do
    grep -q listening "$T_LOG" 2>/dev/null && break
    bench_alive "$T_PID" || break
    sleep 0.1
  done
  if ! bench_wait_http "$T_BASE/.well-known/openid-configuration" "$START_TIMEOUT" "$T_PID"; then
    note "$name" "did not start: $(tail -1 "$T_LOG" 2>/dev/null)"
    return 1
  fi
}

peer_stop() {
  if [ -n "$T_PID" ]; then
    bench_stop "$T_PID"
    forget_pid "$T_PID"
  fi
}

peer_prepare() {
  T_DISCOVERY_URL="$T_BASE/.well-known/openid-configuration"
  T_TOKEN_URL="$T_BASE/token"
  T_JWKS_URL="$T_BASE/jwks"
  T_USERINFO_URL="$T_BASE/me"
  discover_endpoints
  T_TOKEN_BODY="grant_type=client_credentials&client_id=bench-client&client_secret=$(bench_urlencode "$PEER_SECRET")&scope=$(bench_urlencode "$SCOPE")"
  T_USER_TOKEN="$PEER_USER_TOKEN"
}

# ---------------------------------------------------------------------------------------------
# Measurement

# row TARGET ENDPOINT CONNS RPS P50 P99 ERRORS CPU_PER_S LIMIT_FRACTION
row() { echo "$*" >>"$ROWS"; }

na_rows() {
  local target="$1" endpoint="$2" cell="$3" c
  for c in "${CONNS[@]}"; do row "$target" "$endpoint" "$c" "$cell" "$cell" "$cell" "-" "-" "-"; done
}

# measure TARGET ENDPOINT URL METHOD [BODY] [HEADER]: probes once, then one wrk run per
# connection count. A 404 reads n/a (the endpoint does not exist there); any other non-200 is
# shown as err:<status> so that a broken endpoint is not mistaken for a missing one.
measure() {
  local target="$1" endpoint="$2" url="$3" method="$4" body="${5:-}" header="${6:-}"
  local status lua=""
  status="$(bench_http_status "$method" "$url" "$body" "$header")"
  if [ "$status" = 404 ]; then
    na_rows "$target" "$endpoint" n/a
    note "$target" "$endpoint answers 404 ($url)"
    return
  fi
  if [ "$status" != 200 ]; then
    na_rows "$target" "$endpoint" "err:$status"
    note "$target" "$endpoint answers $status ($url)"
    return
  fi
  [ "$method" = POST ] && lua="$BENCH_DIR/lua/post_form.lua"
  if [ "$WARMUP" != 0 ]; then
    BENCH_BODY="$body" bench_wrk 16 "$WARMUP" "$url" "$lua" "$header" >/dev/null
  fi
  local c i cpu0 cpu1 t0 t1 out runs rps p50 p99 errors cpu_rate frac
  for c in "${CONNS[@]}"; do
    runs=""
    for ((i = 0; i < REPEAT; i++)); do
      cpu0="$(bench_cpu_seconds "$T_PID")"
      t0="$(now_s)"
      out="$(BENCH_BODY="$body" bench_wrk "$c" "$DURATION" "$url" "$lua" "$header")"
      t1="$(now_s)"
      cpu1="$(bench_cpu_seconds "$T_PID")"
      runs+="$out $(cpu_per_s "$cpu0" "$cpu1" "$t0" "$t1")"$'\n'
    done
    read -r rps p50 p99 errors cpu_rate <<<"$(best_of <<<"$runs")"
    # The fraction is worked out in the report, against the better of the two limit runs.
    frac="-"
    [ "$endpoint" = token ] && [ "$rps" != fail ] && frac=limit
    row "$target" "$endpoint" "$c" "$rps" "$p50" "$p99" "$errors" "$cpu_rate" "$frac"
  done
}

# cpu_per_s CPU0 CPU1 T0 T1: CPU seconds per second of wall time between two readings.
cpu_per_s() {
  awk -v a="$1" -v b="$2" -v s="$3" -v e="$4" 'BEGIN { printf "%.2f", (b - a) / (e - s) }'
}

# best_of: reads "RPS P50 P99 ERRORS CPU" lines of repeated runs of one cell and prints the one
# with the most requests/s, with the errors of all runs added up ("fail" only when all failed).
best_of() {
  awk 'NF {
      if ($4 ~ /^[0-9]+$/) errors += $4
      if ($1 != "fail" && (!ok || $1 + 0 > best)) { ok = 1; best = $1 + 0; line = $0 }
      else if (line == "") line = $0
    }
    END {
      if (line == "") { print "fail fail fail fail -"; exit }
      split(line, f, " ")
      if (!ok) print line
      else printf "%s %s %s %d %s\n", f[1], f[2], f[3], errors, f[5]
    }'
}

# Seconds in a wrk duration (5s, 2m, 1h or a plain number of seconds).
duration_seconds() {
  awk -v d="$1" 'BEGIN {
    n = d + 0; u = substr(d, length(d))
    if (u == "m") n *= 60; else if (u == "h") n *= 3600
    print n }'
}

# ours_mint_codes COUNT THREADS: mints COUNT codes and deals them round-robin into
# $WORK/codes.000, codes.001, ... (one file per wrk thread).
ours_mint_codes() {
  rm -f "$WORK"/codes.*
  ours_tool codes "$1" "$T_CODE_VERIFIER" >"$WORK/codes.all" || return 1
  split -n "r/$2" -d -a 3 "$WORK/codes.all" "$WORK/codes."
}

# measure_codes TARGET: the authorization-code exchange, one wrk run per connection count, each
# on codes minted for it (enough for the signing limit over the whole run, three signatures per
# exchange, with room). Its fraction of the limit counts all three signatures.
measure_codes() {
  local target="$1" url="$T_TOKEN_URL" lua="$BENCH_DIR/lua/code_exchange.lua"
  local per_s count status
  per_s="$(awk -v l="$SIGN_START" 'BEGIN { l += 0; if (l <= 0) l = 3000; printf "%d", l / 3 * 1.5 + 1 }')"
  if ! ours_mint_codes 1 1; then
    na_rows "$target" code err:mint
    note "$target" "code: quillora-bench-tool codes failed (see its log)"
    return
  fi
  status="$(bench_http_status POST "$url" "$T_CODE_BODY&code=$(cat "$WORK/codes.000")")"
  if [ "$status" != 200 ]; then
    na_rows "$target" code "err:$status"
    note "$target" "code exchange answers $status ($url)"
    return
  fi
  local run conns duration threads raw="$WORK/wrk-code.txt" runs i rps p50 p99 errors
  local cpu0 cpu1 t0 t1 cpu_rate times minted
  for run in warmup "${CONNS[@]}"; do
    if [ "$run" = warmup ]; then
      [ "$WARMUP" = 0 ] && continue
      conns=16 duration="$WARMUP" times=1
    else
      conns="$run" duration="$DURATION" times="$REPEAT"
    fi
    threads="${BENCH_WRK_THREADS:-4}"
    ((threads > conns)) && threads="$conns"
    count="$(awk -v p="$per_s" -v s="$(duration_seconds "$duration")" 'BEGIN { printf "%d", p * s + 200 }')"
    runs="" minted=1
    for ((i = 0; i < times; i++)); do
      if ! ours_mint_codes "$count" "$threads"; then
        minted=0
        break
      fi
      cpu0="$(bench_cpu_seconds "$T_PID")"
      t0="$(now_s)"
      BENCH_CODES="$WORK/codes" BENCH_BODY="$T_CODE_BODY" \
        wrk --latency -t "$threads" -c "$conns" -d "$duration" --timeout 10s -s "$lua" "$url" >"$raw" 2>&1 || true
      t1="$(now_s)"
      cpu1="$(bench_cpu_seconds "$T_PID")"
      if grep -q "codes exhausted" "$raw"; then
        note "$target" "code at $conns connections ran out of its $count codes: the figure is too low"
      fi
      runs+="$(bench_parse_wrk <"$raw") $(cpu_per_s "$cpu0" "$cpu1" "$t0" "$t1")"$'\n'
    done
    [ "$run" = warmup ] && continue
    if [ "$minted" = 0 ]; then
      row "$target" code "$conns" err:mint err:mint err:mint - - -
      note "$target" "code: quillora-bench-tool codes failed (see its log)"
      continue
    fi
    read -r rps p50 p99 errors cpu_rate <<<"$(best_of <<<"$runs")"
    row "$target" code "$conns" "$rps" "$p50" "$p99" "$errors" "$cpu_rate" "$([ "$rps" = fail ] && echo - || echo limit3)"
  done
}

# measure_signins TARGET: complete password sign-ins (signin_load.py, one thread and one
# kept-alive connection per connection count), each with a fresh HTTP session. Its fraction is
# of the bcrypt limit.
measure_signins() {
  local target="$1" c i runs out cpu0 cpu1 t0 t1 rps p50 p99 errors cpu_rate seconds
  local load=(python3 "$BENCH_DIR/signin_load.py" "${T_SIGNIN_ARGS[@]}")
  if ! out="$("${load[@]}" 1 1 2>"$WORK/signin.err")" || [[ "$out" == fail* ]]; then
    na_rows "$target" signin err:flow
    note "$target" "signin: the sign-in flow failed: $(tail -1 "$WORK/signin.err")"
    return
  fi
  if [ "$WARMUP" != 0 ]; then
    "${load[@]}" 16 "$(duration_seconds "$WARMUP")" >/dev/null 2>&1 || true
  fi
  seconds="$(duration_seconds "$DURATION")"
  for c in "${CONNS[@]}"; do
    runs=""
    for ((i = 0; i < REPEAT; i++)); do
      cpu0="$(bench_cpu_seconds "$T_PID")"
      t0="$(now_s)"
      out="$("${load[@]}" "$c" "$seconds" 2>>"$WORK/signin.err" || echo "fail fail fail 0")"
      t1="$(now_s)"
      cpu1="$(bench_cpu_seconds "$T_PID")"
      runs+="$out $(cpu_per_s "$cpu0" "$cpu1" "$t0" "$t1")"$'\n'
    done
    read -r rps p50 p99 errors cpu_rate <<<"$(best_of <<<"$runs")"
    row "$target" signin "$c" "$rps" "$p50" "$p99" "$errors" "$cpu_rate" "$([ "$rps" = fail ] && echo - || echo bcrypt)"
  done
}

run_target() {
  local target="$1" kind mode
  kind="${target%%-*}"
  mode="${target#*-}"
  reset_target
  bench_log "target $target"
  local endpoints=(token discovery jwks userinfo) e
  if ! "${kind}_start" "$mode"; then
    for e in "${endpoints[@]}"; do na_rows "$target" "$e" n/a; done
    echo "$target n/a n/a n/a n/a n/a n/a" >>"$SUMMARY"
    "${kind}_stop" || true
    return 0
  fi
  "${kind}_prepare"

  local idle_kib db_idle_kib="" peak_file="$WORK/peak-$target" db_peak_file="$WORK/dbpeak-$target"
  local cpu0 cpu1 db0="" db1="" t0 t1
  idle_kib="$(bench_rss_kib "$T_PID")"
  bench_rss_sampler_start "$peak_file" 1800 "$T_PID"
  SAMPLER_PID="$BENCH_SAMPLER_PID"
  if [ -n "$T_DB_PID" ]; then
    db_idle_kib="$(bench_rss_kib "$T_DB_PID")"
    bench_rss_sampler_start "$db_peak_file" 1800 "$T_DB_PID"
    DB_SAMPLER_PID="$BENCH_SAMPLER_PID"
    db0="$(bench_cpu_seconds "$T_DB_PID")"
  fi
  cpu0="$(bench_cpu_seconds "$T_PID")"
  t0="$(now_s)"

  if [ -n "$T_TOKEN_BODY" ]; then
    measure "$target" token "$T_TOKEN_URL" POST "$T_TOKEN_BODY"
  else
    na_rows "$target" token n/a
    note "$target" "token: $T_NA_TOKEN"
  fi
  # A metrics variant repeats only the rows it is compared on.
  local full=1
  [[ "$target" == *-metrics ]] && full=""
  if [ -z "$full" ]; then
    :
  elif [ -n "$T_CODE_BODY" ]; then
    measure_codes "$target"
  elif [ -n "$T_NA_CODE" ]; then
    na_rows "$target" code n/a
    note "$target" "code: $T_NA_CODE"
  fi
  if [ -z "$full" ] || [ "$kind" != ours ]; then
    :
  elif [ "${#T_SIGNIN_ARGS[@]}" -gt 0 ]; then
    measure_signins "$target"
  else
    na_rows "$target" signin n/a
    note "$target" "signin: $T_NA_SIGNIN"
  fi
  if [ -n "$full" ]; then
    measure "$target" discovery "$T_DISCOVERY_URL" GET
    measure "$target" jwks "$T_JWKS_URL" GET
  fi
  if [ -n "$T_USER_TOKEN" ]; then
    measure "$target" userinfo "$T_USERINFO_URL" GET "" "Authorization: Bearer $T_USER_TOKEN"
  else
    na_rows "$target" userinfo n/a
    note "$target" "userinfo: $T_NA_USERINFO"
  fi

  t1="$(now_s)"
  cpu1="$(bench_cpu_seconds "$T_PID")"
  local peak_kib db_peak_kib="" db_rate="-"
  peak_kib="$(bench_rss_sampler_stop "$SAMPLER_PID" "$peak_file")"
  SAMPLER_PID=""
  ((peak_kib < idle_kib)) && peak_kib="$idle_kib"
  if [ -n "$T_DB_PID" ]; then
    db1="$(bench_cpu_seconds "$T_DB_PID")"
    db_peak_kib="$(bench_rss_sampler_stop "$DB_SAMPLER_PID" "$db_peak_file")"
    DB_SAMPLER_PID=""
    db_rate="$(awk -v a="$db0" -v b="$db1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.2f", (b - a) / (e - s) }')"
  fi
  awk -v t="$target" -v i="$idle_kib" -v p="$peak_kib" -v a="$cpu0" -v b="$cpu1" -v s="$t0" -v e="$t1" \
    -v di="${db_idle_kib:--}" -v dp="${db_peak_kib:--}" -v dr="$db_rate" '
    function mib(k) { return k == "-" ? "-" : sprintf("%.1f", k / 1024) }
    BEGIN { printf "%s %s %s %.2f %s %s %s\n", t, mib(i), mib(p), (b - a) / (e - s), mib(di), mib(dp), dr }' \
    >>"$SUMMARY"
  "${kind}_stop"
}

# ---------------------------------------------------------------------------------------------

for t in "${TARGETS[@]}"; do
  case "$t" in
    ours-sqlite | ours-mariadb | ours-postgres | ours-sqlite-metrics | ours-mariadb-metrics | \
      ours-postgres-metrics | peer-single | peer-cluster) ;;
    *)
      echo "unknown target $t" >&2
      exit 2
      ;;
  esac
done

LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)"
bench_log "measuring the RSA-4096 signing limit"
SIGN_START="$(bench_rsa4096_sign_per_s "$(nproc)")"
SIGN_ONE="$(bench_rsa4096_sign_per_s 1)"

# The time of one cost-10 bcrypt hash on one core (what a password step costs), by the tool.
bcrypt_seconds() {
  if ours_build_tool >/dev/null 2>&1; then
    "$BENCH_TOOL" bcrypt-time "${BENCH_BCRYPT_HASHES:-40}" 2>/dev/null || echo fail
  else
    echo fail
  fi
}
BCRYPT_START=fail
for t in "${TARGETS[@]}"; do
  if [[ "$t" == ours-* ]]; then
    bench_log "measuring the bcrypt limit"
    BCRYPT_START="$(bcrypt_seconds)"
    break
  fi
done

for t in "${TARGETS[@]}"; do run_target "$t"; done

LOAD_END="$(cut -d' ' -f1-3 /proc/loadavg)"
bench_log "measuring the RSA-4096 signing limit again"
SIGN_END="$(bench_rsa4096_sign_per_s "$(nproc)")"
# Other work on the machine only ever lowers a run, so the better run is the closer estimate.
SIGN_LIMIT="$(awk -v a="$SIGN_START" -v b="$SIGN_END" 'BEGIN { a += 0; b += 0; print (a > b ? a : b) }')"
BCRYPT_END=fail
[ "$BCRYPT_START" != fail ] && BCRYPT_END="$(bcrypt_seconds)"
# Sign-ins per second all cores could hash: cores / the faster of the two measured hash times.
BCRYPT_LIMIT="$(awk -v a="$BCRYPT_START" -v b="$BCRYPT_END" -v n="$(nproc)" 'BEGIN {
  a += 0; b += 0; t = (a > 0 && (b <= 0 || a < b)) ? a : b
  if (t > 0) printf "%.1f", n / t; else print 0 }')"

report() {
  echo "Quillora benchmark $(date -u +%Y-%m-%dT%H:%M:%SZ)  nproc=$(nproc)  duration=$DURATION per run, best of $REPEAT per cell  wrk threads<=${BENCH_WRK_THREADS:-4}"
  echo "RSA-4096 sign/s with $(nproc) processes: $SIGN_START before, $SIGN_END after the load (limit: $SIGN_LIMIT); $SIGN_ONE on one core"
  echo "bcrypt (cost 10) s/hash on one core: $BCRYPT_START before, $BCRYPT_END after (sign-in limit: $BCRYPT_LIMIT/s)"
  echo "load average before: $LOAD_START; after: $LOAD_END"
  echo
  printf '%-20s %-10s %5s %10s %9s %9s %7s %8s %10s %9s\n' target endpoint conns "req/s" "p50 ms" "p99 ms" errors "cpu-s/s" "cpu-ms/req" "of limit"
  local per_req
  while read -r target endpoint c rps p50 p99 errors cpu frac; do
    if [ "$frac" = limit ] || [ "$frac" = limit3 ]; then
      frac="$(awk -v r="$rps" -v l="$SIGN_LIMIT" -v n="$([ "$frac" = limit3 ] && echo 3 || echo 1)" \
        'BEGIN { if (l > 0) printf "%.2f", r * n / l; else print "?" }')"
    elif [ "$frac" = bcrypt ]; then
      frac="$(awk -v r="$rps" -v l="$BCRYPT_LIMIT" 'BEGIN { if (l > 0) printf "%.2f", r / l; else print "?" }')"
    fi
    # CPU seconds per second over requests per second: CPU seconds per request.
    per_req="$(awk -v c="$cpu" -v r="$rps" 'BEGIN {
      if (c ~ /^[0-9.]+$/ && r ~ /^[0-9.]+$/ && r > 0) printf "%.3f", c / r * 1000; else print "-" }')"
    printf '%-20s %-10s %5s %10s %9s %9s %7s %8s %10s %9s\n' "$target" "$endpoint" "$c" "$rps" "$p50" "$p99" "$errors" "$cpu" "$per_req" "$frac"
  done <"$ROWS"
  echo
  printf '%-20s %13s %13s %14s %13s %13s %11s\n' target "rss idle MiB" "rss peak MiB" "cpu-s/s (load)" "db idle MiB" "db peak MiB" "db cpu-s/s"
  while read -r target idle peak cpu di dp dr; do
    printf '%-20s %13s %13s %14s %13s %13s %11s\n' "$target" "$idle" "$peak" "$cpu" "$di" "$dp" "$dr"
  done <"$SUMMARY"
  echo
  echo "token: client_credentials; code: authorization-code exchange with PKCE and a client secret,"
  echo "answered with an access, id and refresh token (three signatures; ours only); signin: complete"
  echo "password sign-ins per second (authorize, password page and post, consent redirect, code"
  echo "exchange; a fresh HTTP session each; ours only; latency of the whole sign-in)."
  echo "cpu-s/s: server CPU seconds per second of wall time (all processes of its group; cluster RSS"
  echo "sums the workers); cpu-ms/req: server CPU milliseconds per request (per sign-in for signin)."
  echo "of limit: signatures per second (token req/s, or 3 x code req/s) divided by the RSA-4096"
  echo "sign/s of all cores (the better of the two openssl runs); for signin, sign-ins per second"
  echo "divided by cores / the time of one cost-10 bcrypt hash."
  echo "Load generator (wrk) runs on the same machine and takes CPU from the servers."
  if [ -s "$NOTES" ]; then
    echo
    echo "Notes:"
    sed 's/^/  /' "$NOTES"
  fi
}

mkdir -p "$RESULTS_DIR"
report | tee "$RESULTS_DIR/run-$(date -u +%Y%m%dT%H%M%SZ).txt"
