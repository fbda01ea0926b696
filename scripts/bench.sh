#!/usr/bin/env bash
# Runs the benchmark table (see bench/README.md).
exec "$(dirname "$0")/../bench/run.sh" "$@"
