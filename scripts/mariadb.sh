#!/usr/bin/env bash
# Starts or stops a throwaway MariaDB server for the tests, on a loopback port, in a temporary
# directory. Usage:
#   eval "$(scripts/mariadb.sh start)"   # exports QUILLORA_TEST_MYSQL_* and MARIADB_TEST_DIR
#   scripts/mariadb.sh stop "$MARIADB_TEST_DIR"
# A test of what happens while the database is away stops the server and starts it again on the
# same port and data, with halt and resume:
#   scripts/mariadb.sh halt "$MARIADB_TEST_DIR"; scripts/mariadb.sh resume "$MARIADB_TEST_DIR"
set -euo pipefail

# Starts mariadbd on the directory's data and port and waits until it answers.
run_server() {
  local dir="$1" port="$2"
  mariadbd --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --socket="$dir/sock" --port="$port" \
    --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/pid" \
    --innodb-buffer-pool-size=64M --max-connections=500 >>"$dir/server.log" 2>&1 &
  for _ in $(seq 1 100); do
    if mariadb --socket="$dir/sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then break; fi
    sleep 0.2
  done
}

halt_server() {
  local dir="$1" pid
  if [ -f "$dir/pid" ]; then
    pid="$(cat "$dir/pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

case "${1:-}" in
  start)
    dir="$(mktemp -d /tmp/quillora-mariadb.XXXXXX)"
    port="$(free_port)"
    # A temporary directory of its own: a starting server deletes the #sql* files it finds in
    # its tmpdir, which breaks any other instance bootstrapping in a shared /tmp at that moment.
    mkdir "$dir/tmp"
    mariadb-install-db --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
    echo "$port" >"$dir/port"
    run_server "$dir" "$port"
    password="test-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    mariadb --socket="$dir/sock" -uroot <<SQL
CREATE USER IF NOT EXISTS 'quillora'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'quillora'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
    echo "export MARIADB_TEST_DIR='$dir'"
    echo "export QUILLORA_TEST_MYSQL_HOST=127.0.0.1"
    echo "export QUILLORA_TEST_MYSQL_PORT=$port"
    echo "export QUILLORA_TEST_MYSQL_USER=quillora"
    echo "export QUILLORA_TEST_MYSQL_PASSWORD='$password'"
    ;;
  stop)
    dir="${2:?directory}"
    halt_server "$dir"
    rm -rf "$dir"
    ;;
  halt)
    halt_server "${2:?directory}"
    ;;
  resume)
    dir="${2:?directory}"
    run_server "$dir" "$(cat "$dir/port")"
    ;;
  *)
    echo "usage: $0 start | stop DIR | halt DIR | resume DIR" >&2
    exit 2
    ;;
esac
