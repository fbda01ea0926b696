#!/usr/bin/env bash
# Starts the server for a first installation: installs what is missing, builds the release
# binary and starts it (http://localhost:8080 unless QUILLORA_BASEURL/HOST/PORT say otherwise),
# printing the addresses to open and the administrator's sign-in.
#
# The server reads the QUILLORA_* variables of the README; this script adds:
# - The database: without QUILLORA_DB_DSN and without a MySQL host (QUILLORA_DB_HOST or
#   QUILLORA_DB_TYPE=mysql) it is the SQLite file data/quillora.db in the checkout (the folder is
#   created with mode 0700 and ignored by git), kept from one start to the next.
# - The administrator's password: when data/quillora.db does not exist yet and
#   QUILLORA_ADMIN_PASSWORD is not set, one is generated, printed this once and written to
#   data/admin-password.txt (mode 0600). Later starts say where it is; none generates another.
# - QUILLORA_RUN_BINARY=<file>: start this server binary instead of installing the packages and
#   building the release one (the tests reuse the binary they built). Everything else above
#   applies all the same.
set -euo pipefail

binary=""
if [ -n "${QUILLORA_RUN_BINARY:-}" ]; then
  binary="$(realpath -e -- "$QUILLORA_RUN_BINARY" 2>/dev/null || true)"
  if [ -z "$binary" ] || [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
    echo "run.sh: QUILLORA_RUN_BINARY names no executable file: $QUILLORA_RUN_BINARY" >&2
    exit 1
  fi
fi
unset QUILLORA_RUN_BINARY

cd "$(dirname "$0")/.."

if [ -z "$binary" ]; then
  ./scripts/install-deps.sh
  ./scripts/build.sh release
  binary=./build/release/src/quillora
fi

# Inside a container the server has no default host (it listens on all interfaces) and so no
# usable default base URL; links and redirects then need one.
if [ -f /.dockerenv ] && [ -z "${QUILLORA_BASEURL:-}" ] && [ -z "${QUILLORA_HOST:-}" ]; then
  export QUILLORA_BASEURL="http://localhost:${QUILLORA_PORT:-8080}"
fi

# The base URL as the server forms it.
if [ -n "${QUILLORA_BASEURL:-}" ]; then
  base_url="${QUILLORA_BASEURL%/}"
elif [ -n "${QUILLORA_CERTFILE:-}" ] && [ -n "${QUILLORA_KEYFILE:-}" ]; then
  base_url="https://${QUILLORA_HOST:-localhost}:${QUILLORA_PORT:-8443}"
else
  base_url="http://${QUILLORA_HOST:-localhost}:${QUILLORA_PORT:-8080}"
fi

# The engine as the server chooses it (an empty variable counts as unset).
db_type="${QUILLORA_DB_TYPE:-}"
if [ -z "$db_type" ]; then
  if [ -n "${QUILLORA_DB_HOST:-}" ]; then db_type=mysql; else db_type=sqlite; fi
fi

export QUILLORA_ADMIN_EMAIL="${QUILLORA_ADMIN_EMAIL:-admin@quillora.local}"
data_dir="$PWD/data"
db_file="$data_dir/quillora.db"
password_file="$data_dir/admin-password.txt"
new_password=""

if [ "$db_type" = sqlite ] && [ -z "${QUILLORA_DB_DSN:-}" ]; then
  [ -d "$data_dir" ] || mkdir -m 0700 "$data_dir"
  export QUILLORA_DB_TYPE=sqlite QUILLORA_DB_DSN="$db_file"
  if [ ! -e "$db_file" ]; then
    database_line="SQLite file $db_file (new: created at this start)"
    # Companions left by a removed database would be read into the new one.
    rm -f -- "$db_file-wal" "$db_file-shm"
    if [ -n "${QUILLORA_ADMIN_PASSWORD:-}" ]; then
      rm -f -- "$password_file" # a former database's
      password_lines="chosen through QUILLORA_ADMIN_PASSWORD (not written to a file)"
    else
      new_password="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
      written="$(mktemp "$data_dir/.admin-password.XXXXXX")" # mode 0600
      printf '%s\n' "$new_password" >"$written"
      mv -f -- "$written" "$password_file"
      export QUILLORA_ADMIN_PASSWORD="$new_password"
      password_lines="$new_password
             shown this once; kept in $password_file (readable by you only)"
    fi
  else
    database_line="SQLite file $db_file (kept from earlier starts)"
    if [ -f "$password_file" ]; then
      password_lines="written to $password_file at the first start"
      # Read only should the database be empty still (a first start stopped while it set up).
      if [ -z "${QUILLORA_ADMIN_PASSWORD:-}" ]; then
        QUILLORA_ADMIN_PASSWORD="$(head -n 1 -- "$password_file")"
        export QUILLORA_ADMIN_PASSWORD
      fi
    elif [ -n "${QUILLORA_ADMIN_PASSWORD:-}" ]; then
      password_lines="the one chosen through QUILLORA_ADMIN_PASSWORD when the database was
             created (the server reads the variable only then)"
    else
      password_lines="the one chosen when the database was created; no new one is made.
             $password_file, where a generated one is kept, is gone.
             To start over (every client, user and key is lost): stop the server
             and remove $data_dir"
    fi
  fi
else
  if [ "$db_type" = mysql ]; then
    database_line="MySQL/MariaDB on ${QUILLORA_DB_HOST:-}:${QUILLORA_DB_PORT:-3306}, database ${QUILLORA_DB_DBNAME:-quillora}"
  else
    database_line="$db_type, QUILLORA_DB_DSN=${QUILLORA_DB_DSN:-}"
  fi
  if [ -n "${QUILLORA_ADMIN_PASSWORD:-}" ]; then
    password_lines="chosen through QUILLORA_ADMIN_PASSWORD (read when the database is empty)"
  else
    password_lines="the one chosen when this database was set up (an empty database needs
             QUILLORA_ADMIN_PASSWORD for it)"
  fi
fi

cat <<MSG
------------------------------------------------------------------
 Quillora at $base_url
   sign-in and account:  $base_url/account/profile
   admin console:        $base_url/admin
   discovery document:   $base_url/.well-known/openid-configuration
 Database: $database_line
 Administrator:
   e-mail:   $QUILLORA_ADMIN_EMAIL
   password: $password_lines
------------------------------------------------------------------
MSG

exec "$binary"
