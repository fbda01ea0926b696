#!/usr/bin/env bash
# Starts or stops a throwaway three-node MariaDB Galera cluster on loopback, each node with its
# own data directory and ports, for the multi-instance tests. Usage:
#   eval "$(scripts/galera.sh start)"   # exports GALERA_TEST_DIR, QUILLORA_TEST_GALERA_PORTS
#                                       # ("p1 p2 p3"), QUILLORA_TEST_GALERA_USER/PASSWORD
#   scripts/galera.sh stop "$GALERA_TEST_DIR"
#   scripts/galera.sh kill-node "$GALERA_TEST_DIR" N      # SIGKILL node N (1-3)
#   scripts/galera.sh start-node "$GALERA_TEST_DIR" N     # start node N again (it rejoins)
# Nodes are stopped by the PIDs they wrote. State transfer uses rsync; a joiner whose first
# transfer fails is started again a few times before the start gives up.
set -euo pipefail

provider=/usr/lib/galera/libgalera_smm.so
# The state-transfer daemon (rsync) keeps the server's user only when that is not root (as root
# it would drop to nobody and fail to write the joiner's files), so the nodes run as mysql.
run_user=mysql
if [ "$(id -u)" != 0 ]; then run_user="$(id -un)"; fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

log() { echo "galera: $*" >&2; }

node_cnf() {  # dir n
  local dir="$1" n="$2"
  # shellcheck disable=SC1090
  . "$dir/ports"
  local p g i s
  p="P$n"; g="G$n"; i="I$n"; s="S$n"
  cat >"$dir/node$n.cnf" <<CNF
[mysqld]
user=$run_user
datadir=$dir/node$n/data
tmpdir=$dir/node$n/tmp
socket=$dir/node$n/sock
pid-file=$dir/node$n/pid
port=${!p}
bind-address=127.0.0.1
skip-name-resolve
innodb-buffer-pool-size=64M
max-connections=500
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$provider
wsrep_cluster_name=quillora-test
wsrep_cluster_address=gcomm://127.0.0.1:$G1,127.0.0.1:$G2,127.0.0.1:$G3
wsrep_node_name=node$n
wsrep_node_address=127.0.0.1:${!g}
wsrep_provider_options=gmcast.listen_addr=tcp://127.0.0.1:${!g};ist.recv_addr=127.0.0.1:${!i};gcache.size=64M
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:${!s}
[client]
socket=$dir/node$n/sock
user=root
CNF
}

node_up() {  # dir n: true when the node is synced
  local state
  state="$(mariadb --defaults-file="$1/node$2.cnf" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | awk '{print $2}')"
  [ "$state" = "Synced" ]
}

wait_node() {  # dir n seconds
  local i
  for i in $(seq 1 $(($3 * 5))); do
    if node_up "$1" "$2"; then return 0; fi
    if [ -f "$1/node$2/pid" ] && ! kill -0 "$(cat "$1/node$2/pid")" 2>/dev/null; then return 1; fi
    sleep 0.2
  done
  return 1
}

launch() {  # dir n [--wsrep-new-cluster]
  local dir="$1" n="$2"
  shift 2
  rm -f "$dir/node$n/pid"
  mariadbd --defaults-file="$dir/node$n.cnf" "$@" >>"$dir/node$n/server.log" 2>&1 &
  echo $! >"$dir/node$n/launcher-pid"
}

start_node() {  # dir n: (re)start a joiner, retrying a failed state transfer
  local dir="$1" n="$2" attempt
  for attempt in 1 2 3 4; do
    launch "$dir" "$n"
    if wait_node "$dir" "$n" 60; then return 0; fi
    log "node $n did not join (attempt $attempt); see $dir/node$n/server.log"
    stop_node "$dir" "$n"
    # A half-finished transfer leaves a data directory the next one must not trust.
    rm -rf "$dir/node$n/data" && mkdir -p "$dir/node$n/data" && chown "$run_user" "$dir/node$n/data"
    sleep 1
  done
  return 1
}

stop_node() {  # dir n [signal]
  local dir="$1" n="$2" sig="${3:-TERM}" pid=""
  if [ -f "$dir/node$n/pid" ]; then pid="$(cat "$dir/node$n/pid")"; fi
  if [ -z "$pid" ] && [ -f "$dir/node$n/launcher-pid" ]; then pid="$(cat "$dir/node$n/launcher-pid")"; fi
  [ -n "$pid" ] || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/node$n/pid"
}

case "${1:-}" in
  start)
    dir="$(mktemp -d /tmp/quillora-galera.XXXXXX)"
    {
      for n in 1 2 3; do
        echo "P$n=$(free_port)"; echo "G$n=$(free_port)"; echo "I$n=$(free_port)"; echo "S$n=$(free_port)"
      done
    } >"$dir/ports"
    for n in 1 2 3; do
      mkdir -p "$dir/node$n/tmp" "$dir/node$n/data"
      node_cnf "$dir" "$n"
    done
    chmod 755 "$dir"
    chown -R "$run_user" "$dir"
    mariadb-install-db --defaults-file="$dir/node1.cnf" --auth-root-authentication-method=normal \
      --skip-test-db --wsrep-on=OFF --user="$run_user" >"$dir/node1/install.log" 2>&1
    launch "$dir" 1 --wsrep-new-cluster
    if ! wait_node "$dir" 1 60; then
      log "the first node did not start; see $dir/node1/server.log"
      "$0" stop "$dir"
      exit 1
    fi
    password="test-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    mariadb --defaults-file="$dir/node1.cnf" <<SQL
CREATE USER IF NOT EXISTS 'quillora'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'quillora'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
    for n in 2 3; do
      if ! start_node "$dir" "$n"; then
        log "node $n could not join the cluster"
        "$0" stop "$dir"
        exit 1
      fi
    done
    # shellcheck disable=SC1090
    . "$dir/ports"
    echo "export GALERA_TEST_DIR='$dir'"
    echo "export QUILLORA_TEST_GALERA_HOST=127.0.0.1"
    echo "export QUILLORA_TEST_GALERA_PORTS='$P1 $P2 $P3'"
    echo "export QUILLORA_TEST_GALERA_USER=quillora"
    echo "export QUILLORA_TEST_GALERA_PASSWORD='$password'"
    ;;
  kill-node)
    stop_node "${2:?directory}" "${3:?node}" KILL
    ;;
  start-node)
    start_node "${2:?directory}" "${3:?node}"
    ;;
  stop)
    dir="${2:?directory}"
    for n in 3 2 1; do stop_node "$dir" "$n"; done
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start | stop DIR | kill-node DIR N | start-node DIR N" >&2
    exit 2
    ;;
esac
