# Shared helpers for the benchmark scripts: ports, background processes started and stopped by
# PID, bounded readiness waits, wrk runs, CPU and memory of a process group, RSA signing speed.
# Source it; it defines functions only (plus BENCH_CLK_TCK).
# shellcheck shell=bash

BENCH_CLK_TCK="$(getconf CLK_TCK)"

bench_log() { printf '[bench] %s\n' "$*" >&2; }

# Prints a TCP port on 127.0.0.1 that was free a moment ago.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# bench_start LOGFILE CMD [ARGS...]: starts CMD in the background in a new session (so it leads
# its own process group and its children can be counted and stopped with it) and sets BENCH_PID.
# Not to be called in a command substitution: the process must stay a child of this shell.
bench_start() {
  local logfile="$1"
  shift
  setsid "$@" >"$logfile" 2>&1 </dev/null &
  # shellcheck disable=SC2034 # read by the caller
  BENCH_PID="$!"
}

# bench_alive PID: true while the process exists and is not a zombie.
bench_alive() {
  local state
  state="$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# bench_wait_http URL [TIMEOUT_S] [PID]: waits until URL answers any HTTP status; gives up after
# the timeout or as soon as PID (when given) has exited.
bench_wait_http() {
  local url="$1" timeout="${2:-30}" pid="${3:-}" i
  for ((i = 0; i < timeout * 10; i++)); do
    if [ -n "$pid" ] && ! bench_alive "$pid"; then return 1; fi
    if curl -s -o /dev/null --max-time 1 "$url"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# bench_stop PID [GRACE_S]: TERM, wait up to GRACE_S (default 10), then KILL. PID leads its own
# process group (bench_start), so members it left behind are stopped with it by group id.
bench_stop() {
  local pid="$1" grace="${2:-10}" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    [ -n "$(bench_group_members "$pid")" ] || break
    sleep 0.1
  done
  if [ -n "$(bench_group_members "$pid")" ]; then
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# bench_group_members ID...: PIDs of live processes that have one of the IDs as PID, belong to
# the process group of that ID or are its children. A leader's group covers cluster workers; a
# database server started elsewhere is counted with its children (PostgreSQL's backends, each
# in a session of its own).
bench_group_members() {
  bench_member_stats "$@" | awk '{ print $1 }'
}

# bench_member_stats ID...: one line "PID UTIME STIME" (clock ticks) per bench_group_members
# process. One pass over /proc keeps the sampler's own cost small.
bench_member_stats() {
  # Processes that end during the read make cat fail; what it did read is still right.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v ids=" $* " '
    {
      pid = $1
      # The command name may hold blanks and parentheses: the fields resume after the last ")".
      rest = $0
      while ((i = index(rest, ")")) > 0) rest = substr(rest, i + 1)
      n = split(rest, f, " ")
      if (n < 13 || f[1] == "Z") next
      if (index(ids, " " pid " ") || index(ids, " " f[3] " ") || index(ids, " " f[2] " ")) print pid, f[12], f[13]
    }'
}

# bench_cpu_seconds ID...: user+system CPU seconds used so far by the processes of
# bench_group_members (threads included; exited children are not).
bench_cpu_seconds() {
  bench_member_stats "$@" |
    awk -v hz="$BENCH_CLK_TCK" '{ t += $2 + $3 } END { printf "%.3f\n", t / hz }'
}

# bench_rss_kib ID...: summed VmRSS in KiB. Pages shared between cluster workers are counted
# once per worker, as each process's RSS counts them.
bench_rss_kib() {
  local files=() p
  for p in $(bench_group_members "$@"); do files+=("/proc/$p/status"); done
  if ((${#files[@]} == 0)); then
    echo 0
    return
  fi
  { cat "${files[@]}" 2>/dev/null || true; } | awk '/^VmRSS:/ { s += $2 } END { print s + 0 }'
}

# bench_rss_sampler_start OUTFILE MAX_SECONDS ID...: samples bench_rss_kib every 200 ms in the
# background, keeping the maximum in OUTFILE; stops by itself after MAX_SECONDS. Sets
# BENCH_SAMPLER_PID.
bench_rss_sampler_start() {
  local out="$1" max_s="$2"
  shift 2
  (
    local peak=0 cur i
    for ((i = 0; i < max_s * 5; i++)); do
      cur="$(bench_rss_kib "$@")"
      if ((cur > peak)); then
        peak="$cur"
        echo "$peak" >"$out.tmp" && mv "$out.tmp" "$out"
      fi
      sleep 0.2
    done
  ) >/dev/null 2>&1 </dev/null &
  # shellcheck disable=SC2034 # read by the caller
  BENCH_SAMPLER_PID="$!"
}

# bench_rss_sampler_stop PID OUTFILE: stops the sampler and prints the peak in KiB.
bench_rss_sampler_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  cat "$2" 2>/dev/null || echo 0
}

# bench_wrk CONNECTIONS DURATION URL [LUA_SCRIPT] [HEADER]: runs wrk --latency and prints
# "RPS P50_MS P99_MS ERRORS" where ERRORS counts non-2xx/3xx answers plus socket errors.
# Extra environment for the Lua script (BENCH_BODY) is inherited.
bench_wrk() {
  local conns="$1" duration="$2" url="$3" lua="${4:-}" header="${5:-}"
  local threads="${BENCH_WRK_THREADS:-4}"
  ((threads > conns)) && threads="$conns"
  local args=(--latency -t "$threads" -c "$conns" -d "$duration" --timeout 10s)
  [ -n "$lua" ] && args+=(-s "$lua")
  [ -n "$header" ] && args+=(-H "$header")
  wrk "${args[@]}" "$url" 2>&1 | bench_parse_wrk
}

# Reads wrk --latency output on stdin; prints "RPS P50_MS P99_MS ERRORS".
bench_parse_wrk() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /m$/) return substr(v, 1, length(v) - 1) * 60000
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /Latency Distribution/ { dist = 1 }
    dist && $1 == "50%" { p50 = ms($2) }
    dist && $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { errors += $NF }
    /Socket errors:/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) errors += $i + 0
    }
    END {
      if (rps == "") { print "fail fail fail fail"; exit }
      printf "%.1f %.2f %.2f %d\n", rps, p50, p99, errors
    }'
}

# bench_rsa4096_sign_per_s [PROCESSES]: RSA-4096 signatures per second that openssl reaches
# with PROCESSES parallel processes (default: one per core).
bench_rsa4096_sign_per_s() {
  local procs="${1:-$(nproc)}" seconds="${BENCH_SPEED_SECONDS:-3}"
  local multi=()
  ((procs > 1)) && multi=(-multi "$procs")
  openssl speed "${multi[@]}" -seconds "$seconds" rsa4096 2>/dev/null |
    awk '$1 == "rsa" && $2 == "4096" && $3 == "bits" { v = $6 } END { print (v == "" ? "fail" : v) }'
}

# bench_http_status METHOD URL [DATA] [HEADER]: prints the HTTP status (000 when unreachable).
bench_http_status() {
  local method="$1" url="$2" data="${3:-}" header="${4:-}"
  local args=(-s -o /dev/null -w '%{http_code}' --max-time 10 -X "$method")
  [ -n "$data" ] && args+=(--data-raw "$data")
  [ -n "$header" ] && args+=(-H "$header")
  curl "${args[@]}" "$url" || true
}

# bench_json_get KEY: reads a JSON object on stdin and prints its text member KEY (or nothing).
bench_json_get() {
  python3 -c 'import json,sys
try:
    v = json.load(sys.stdin).get(sys.argv[1])
except Exception:
    v = None
print(v if isinstance(v, str) else "")' "$1"
}

# bench_random_secret: a 32-byte random text, base64url without padding.
bench_random_secret() {
  head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n'
}

# bench_build_release BIN TOOL: builds the release server and the benchmark tool unless
# BENCH_SKIP_BUILD=1 and both exist.
bench_build_release() {
  if [ "${BENCH_SKIP_BUILD:-0}" != 1 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
    bench_log "building the release binary and the benchmark tool"
    (cd "$REPO_DIR" && cmake --preset release -DQUILLORA_BUILD_BENCH_TOOLS=ON >/dev/null &&
      cmake --build --preset release -j "${BENCH_BUILD_JOBS:-8}" --target quillora quillora-bench-tool >/dev/null)
  fi
}

bench_urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

# bench_mariadb_start DBNAME: starts a throwaway MariaDB (scripts/mariadb.sh) and sets
# BENCH_MARIADB_DIR (to stop it with `scripts/mariadb.sh stop`) and BENCH_DB_ENV (the QUILLORA_DB_*
# settings, NAME=value, for database DBNAME on it). Returns 1 when it does not start.
bench_mariadb_start() {
  local exports
  exports="$("$REPO_DIR/scripts/mariadb.sh" start)" || return 1
  eval "$exports"
  # shellcheck disable=SC2034 # read by the caller
  BENCH_MARIADB_DIR="$MARIADB_TEST_DIR"
  # shellcheck disable=SC2034
  BENCH_DB_ENV=(
    "QUILLORA_DB_HOST=$QUILLORA_TEST_MYSQL_HOST"
    "QUILLORA_DB_PORT=$QUILLORA_TEST_MYSQL_PORT"
    "QUILLORA_DB_USERNAME=$QUILLORA_TEST_MYSQL_USER"
    "QUILLORA_DB_PASSWORD=$QUILLORA_TEST_MYSQL_PASSWORD"
    "QUILLORA_DB_DBNAME=$1"
  )
}

# bench_postgres_start DBNAME: starts a throwaway PostgreSQL (scripts/postgres.sh) and sets
# BENCH_POSTGRES_DIR (to stop it with `scripts/postgres.sh stop`) and BENCH_DB_ENV (the
# QUILLORA_DB_* settings, NAME=value, for database DBNAME on it, which the server creates).
# Returns 1 when it does not start.
bench_postgres_start() {
  local exports
  exports="$("$REPO_DIR/scripts/postgres.sh" start)" || return 1
  eval "$exports"
  # shellcheck disable=SC2034 # read by the caller
  BENCH_POSTGRES_DIR="$POSTGRES_TEST_DIR"
  # shellcheck disable=SC2034
  BENCH_DB_ENV=(
    "QUILLORA_DB_TYPE=postgres"
    "QUILLORA_DB_HOST=$QUILLORA_TEST_PG_HOST"
    "QUILLORA_DB_PORT=$QUILLORA_TEST_PG_PORT"
    "QUILLORA_DB_USERNAME=$QUILLORA_TEST_PG_USER"
    "QUILLORA_DB_PASSWORD=$QUILLORA_TEST_PG_PASSWORD"
    "QUILLORA_DB_SSLMODE=disable"
    "QUILLORA_DB_DBNAME=$1"
  )
}

# bench_clean_env: sets BENCH_CLEAN_ENV to env(1) arguments that drop the caller's QUILLORA_*
# settings, so they reach neither the server nor the tool.
bench_clean_env() {
  local v
  BENCH_CLEAN_ENV=()
  for v in $(compgen -e | grep '^QUILLORA_' || true); do BENCH_CLEAN_ENV+=(-u "$v"); done
}
