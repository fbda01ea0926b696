#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the server on the embedded
# SQLite default (http://localhost:8080).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build.sh release

exec ./build/release/src/quillora
