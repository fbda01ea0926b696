#!/usr/bin/env bash
# Starts or stops a throwaway PostgreSQL server for the tests, on a loopback port, in a temporary
# directory. Usage:
#   eval "$(scripts/postgres.sh start)"   # exports QUILLORA_TEST_PG_* and POSTGRES_TEST_DIR
#   scripts/postgres.sh stop "$POSTGRES_TEST_DIR"
# initdb and the server refuse to run as root: when started as root they run as the postgres
# user (created by Debian's postgresql package), which owns the directory.
set -euo pipefail

PG_BIN="${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}"

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

case "${1:-}" in
  start)
    dir="$(mktemp -d /tmp/quillora-postgres.XXXXXX)"
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    port="$(free_port)"
    password="test-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    printf '%s\n' "$password" >"$dir/pwfile"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/pwfile"; fi
    chmod 600 "$dir/pwfile"
    # The superuser is the test user itself, with a password over TCP (scram) and the socket in
    # the directory for the script's own use.
    as_owner "$PG_BIN/initdb" -D "$dir/data" -U quillora --pwfile="$dir/pwfile" \
      --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 \
      >"$dir/install.log" 2>&1
    rm -f "$dir/pwfile"
    echo "$port" >"$dir/port"
    as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=500 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=64MB" \
      start >/dev/null
    echo "export POSTGRES_TEST_DIR='$dir'"
    echo "export QUILLORA_TEST_PG_HOST=127.0.0.1"
    echo "export QUILLORA_TEST_PG_PORT=$port"
    echo "export QUILLORA_TEST_PG_USER=quillora"
    echo "export QUILLORA_TEST_PG_PASSWORD='$password'"
    ;;
  stop)
    dir="${2:?directory}"
    if [ -f "$dir/data/postmaster.pid" ]; then
      pid="$(head -n 1 "$dir/data/postmaster.pid")"
      # A fast shutdown: the server ends its sessions and stops; a server that does not stop in
      # time is ended by its PID.
      as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
        kill -9 "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start | stop DIR" >&2
    exit 2
    ;;
esac
