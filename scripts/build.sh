#!/usr/bin/env bash
# Configures and builds one preset (default: debug). Usage: scripts/build.sh [debug|release|ci|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
jobs="${JOBS:-$(nproc)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
