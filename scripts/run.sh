#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the server on the embedded
# SQLite default (http://localhost:8080).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build.sh release

# Inside a container the server has no default host (it listens on all interfaces) and so no
# usable default base URL; links and redirects then need one.
if [ -f /.dockerenv ] && [ -z "${QUILLORA_BASEURL:-}" ] && [ -z "${QUILLORA_HOST:-}" ]; then
  export QUILLORA_BASEURL="http://localhost:${QUILLORA_PORT:-8080}"
fi

export QUILLORA_ADMIN_EMAIL="${QUILLORA_ADMIN_EMAIL:-admin@quillora.local}"
if [ -z "${QUILLORA_ADMIN_PASSWORD:-}" ]; then
  # A fresh in-memory database is seeded at every start, so a new password each time is fine.
  QUILLORA_ADMIN_PASSWORD="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  export QUILLORA_ADMIN_PASSWORD
  cat <<MSG
------------------------------------------------------------------
 Administrator sign-in (used when the database is seeded):
   e-mail:   $QUILLORA_ADMIN_EMAIL
   password: $QUILLORA_ADMIN_PASSWORD
 Set QUILLORA_ADMIN_EMAIL / QUILLORA_ADMIN_PASSWORD to choose them.
------------------------------------------------------------------
MSG
fi

exec ./build/release/src/quillora
