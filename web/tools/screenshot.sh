#!/usr/bin/env bash
# Renders the pages with sample data and the real renderer, serves them with the static tree on
# a loopback port and takes headless-chromium screenshots of each.
# Usage: web/tools/screenshot.sh [output dir] [theme]   (default /tmp/quillora-screens)
# QUILLORA_SCREEN_SIZE=width,height sets the window (default 1280,900; 390,1400 for a phone).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-/tmp/quillora-screens}"
theme="${2:-}"
work="$(mktemp -d)"
mkdir -p "$out" "$work/pages"

cmake --build --preset debug --target unit_server >/dev/null
QUILLORA_SOURCE_DIR="$root" QUILLORA_PREVIEW_DIR="$work/pages" QUILLORA_PREVIEW_THEME="$theme" \
  "$root/build/debug/tests/unit_server" --gtest_filter='PreviewTest.*' >/dev/null
ln -s "$root/web/static" "$work/pages/static"

port=$((20000 + RANDOM % 20000))
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/pages" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && break
  sleep 0.1
done

flags=(--headless --disable-gpu --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars)
if [[ "$(id -u)" == 0 ]]; then
  flags+=(--no-sandbox)
fi
size="${QUILLORA_SCREEN_SIZE:-1280,900}"
for page in "$work"/pages/*.html; do
  name="$(basename "$page" .html)"
  chromium "${flags[@]}" --window-size="$size" --screenshot="$out/$name.png" \
    "http://127.0.0.1:$port/$name.html" >/dev/null 2>&1
  echo "$out/$name.png"
done
