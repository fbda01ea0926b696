#!/usr/bin/env bash
# Memory over a long load: starts the release server on a fresh SQLite file, keeps
# client-credentials token requests and bearer-token userinfo requests running against it at the
# same time for BENCH_SOAK_SECONDS, samples the server's resident memory every
# BENCH_SOAK_SAMPLE seconds and prints the samples, the idle figure and how much the memory moved
# between the end of the first minute (caches and pools warm) and the end of the run. A figure,
# not a pass/fail check.
#
# Environment (all optional):
#   BENCH_SOAK_SECONDS  length of the load (default 300)
#   BENCH_SOAK_SAMPLE   seconds between samples (default 10)
#   BENCH_CONNS         connections per endpoint (default 16)
#   BENCH_WRK_THREADS   wrk threads per endpoint (default 2)
#   BENCH_SKIP_BUILD=1  use the existing release binary and tool
#   BENCH_BUILD_JOBS    parallel compile jobs of the build (default 8)
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "$0")" && pwd)"
REPO_DIR="$(dirname "$BENCH_DIR")"
# shellcheck source=lib.sh
source "$BENCH_DIR/lib.sh"

SECONDS_TOTAL="${BENCH_SOAK_SECONDS:-300}"
SAMPLE="${BENCH_SOAK_SAMPLE:-10}"
CONNS="${BENCH_CONNS:-16}"
export BENCH_WRK_THREADS="${BENCH_WRK_THREADS:-2}"
SCOPE="bench-api:read"
BIN="$REPO_DIR/build/release/src/quillora"
TOOL="$REPO_DIR/build/release/bench/tools/quillora-bench-tool"

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

WORK="$(mktemp -d /tmp/quillora-soak.XXXXXX)"
SERVER_PID=""
LOAD_PIDS=()
cleanup() {
  local pid
  for pid in "${LOAD_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${LOAD_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_stop "$SERVER_PID" 5
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ] || [ ! -x "$BIN" ] || [ ! -x "$TOOL" ]; then
  bench_log "building the release binary and the benchmark tool"
  (cd "$REPO_DIR" && cmake --preset release -DQUILLORA_BUILD_BENCH_TOOLS=ON >/dev/null &&
    cmake --build --preset release -j "${BENCH_BUILD_JOBS:-8}" --target quillora quillora-bench-tool >/dev/null)
fi

urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

# The caller's QUILLORA_* settings must not reach the server or the tool.
CLEAN_ENV=()
for v in $(compgen -e | grep '^QUILLORA_' || true); do CLEAN_ENV+=(-u "$v"); done

port="$(bench_free_port)"
base="http://127.0.0.1:$port"
db_env=("QUILLORA_DB_DSN=file:$WORK/soak.db")
bench_start "$WORK/server.log" env "${CLEAN_ENV[@]}" "QUILLORA_HOST=127.0.0.1" \
  "QUILLORA_PORT=$port" "QUILLORA_BASEURL=$base" \
  "QUILLORA_ADMIN_EMAIL=bench-admin@quillora.local" \
  "QUILLORA_ADMIN_PASSWORD=$(bench_random_secret)" "${db_env[@]}" "$BIN"
SERVER_PID="$BENCH_PID"
if ! bench_wait_http "$base/health" 60 "$SERVER_PID"; then
  echo "the server did not start: $(tail -1 "$WORK/server.log")" >&2
  exit 1
fi

tool() { env "${CLEAN_ENV[@]}" "QUILLORA_BASEURL=$base" "${db_env[@]}" "$TOOL" "$@" 2>>"$WORK/tool.log"; }
read -r id secret <<<"$(tool register-client "$SCOPE")"
user_token="$(tool user-token)"
body="grant_type=client_credentials&client_id=$(urlencode "$id")&client_secret=$(urlencode "$secret")&scope=$(urlencode "$SCOPE")"
if [ "$(bench_http_status POST "$base/auth/token" "$body")" != 200 ]; then
  echo "POST /auth/token does not answer 200" >&2
  exit 1
fi

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
idle_kib="$(bench_rss_kib "$SERVER_PID")"
bench_log "idle resident memory $(mib "$idle_kib") MiB; load for ${SECONDS_TOTAL}s"

BENCH_BODY="$body" bench_wrk "$CONNS" "${SECONDS_TOTAL}s" "$base/auth/token" \
  "$BENCH_DIR/lua/post_form.lua" >"$WORK/token.out" &
LOAD_PIDS+=("$!")
bench_wrk "$CONNS" "${SECONDS_TOTAL}s" "$base/userinfo" "" "Authorization: Bearer $user_token" \
  >"$WORK/userinfo.out" &
LOAD_PIDS+=("$!")

echo "Resident memory of the server under token + userinfo load ($CONNS connections each), nproc=$(nproc)"
printf '%8s %10s\n' "second" "rss MiB"
printf '%8s %10s\n' idle "$(mib "$idle_kib")"
warm_kib=""
max_kib=0
last_kib=0
for ((t = SAMPLE; t <= SECONDS_TOTAL; t += SAMPLE)); do
  sleep "$SAMPLE"
  bench_alive "$SERVER_PID" || { echo "the server exited during the load" >&2; exit 1; }
  last_kib="$(bench_rss_kib "$SERVER_PID")"
  ((last_kib > max_kib)) && max_kib="$last_kib"
  if [ -z "$warm_kib" ] && ((t >= 60 || t + SAMPLE > SECONDS_TOTAL)); then warm_kib="$last_kib"; fi
  printf '%8s %10s\n' "$t" "$(mib "$last_kib")"
done
for pid in "${LOAD_PIDS[@]}"; do wait "$pid" || true; done
LOAD_PIDS=()

read -r token_rps _ _ token_errors <"$WORK/token.out"
read -r userinfo_rps _ _ userinfo_errors <"$WORK/userinfo.out"
echo "token: $token_rps req/s ($token_errors errors); userinfo: $userinfo_rps req/s ($userinfo_errors errors)"
echo "idle $(mib "$idle_kib") MiB; after the first minute $(mib "$warm_kib") MiB; at the end" \
  "$(mib "$last_kib") MiB; peak $(mib "$max_kib") MiB;" \
  "change from the first minute to the end: $(awk -v a="$warm_kib" -v b="$last_kib" 'BEGIN { if (a > 0) printf "%+.1f%%", (b - a) * 100 / a; else print "?" }')"
