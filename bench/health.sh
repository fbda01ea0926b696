#!/usr/bin/env bash
# Throughput of GET /health through the whole middleware chain: builds the release binary if
# needed, starts it on a free loopback port, runs wrk with 64 connections for about 10 seconds
# and prints requests per second and latency. A figure, not a pass/fail check.
# Usage: bench/health.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
connections="${2:-64}"
binary=build/release/src/quillora

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quillora >/dev/null

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
log="$(mktemp)"
# A fresh in-memory database is seeded at start; its administrator password is random per run.
QUILLORA_HOST=127.0.0.1 QUILLORA_PORT="$port" \
  QUILLORA_ADMIN_PASSWORD="$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')" \
  "$binary" 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"' EXIT

for _ in $(seq 300); do  # seeding makes two RSA keys: allow up to 30 s
  curl -fs "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$port/health" >/dev/null || { cat "$log" >&2; exit 1; }

threads=$(( $(nproc) < 8 ? $(nproc) : 8 ))
out="$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/health")"
echo "$out"
echo
echo "GET /health, $connections connections, ${duration}s, $(nproc) cores:"
echo "$out" | awk '/Requests\/sec/ {print "  requests/s: " $2}
                  /^ +Latency +[0-9]/ {print "  latency avg: " $2 ", stdev: " $3 ", max: " $4}
                  /^ +50%/ {print "  latency p50: " $2}
                  /^ +99%/ {print "  latency p99: " $2}'
