#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz, clang) and runs them.
#
#   scripts/fuzz.sh TARGET... SECONDS    e.g. scripts/fuzz.sh jwt cookie 600
#   scripts/fuzz.sh all SECONDS
#
# Each target starts from its committed seed corpus (fuzz/corpus/TARGET, read-only here) and
# grows a working corpus in build/fuzz/corpus/TARGET. Inputs that crash, leak, time out or trip
# a sanitizer or a check are saved in fuzz/crashes/TARGET/, the fuzzer's output in
# fuzz/logs/TARGET.log (both gitignored). Targets run side by side, FUZZ_JOBS at a time (default:
# the number of processors, at most 6). Exits non-zero when any target failed.
#
# With FUZZ_UPDATE_CORPUS=1 the committed corpus is replaced afterwards by the minimised union
# of itself and the working corpus (libFuzzer -merge=1): the smallest set of inputs that keeps
# the coverage found, plus the inputs named regression-* (ones that once failed).
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 2)); then
  echo "usage: $0 TARGET...|all SECONDS" >&2
  exit 2
fi
seconds="${*: -1}"
targets=("${@:1:$#-1}")
if [ "${targets[*]}" = "all" ]; then
  mapfile -t targets < <(sed -n 's/^quillora_fuzzer(\([a-z_0-9]*\).*/\1/p' fuzz/CMakeLists.txt)
fi

QUILLORA_FUZZ_DEPS=1 ./scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

bin=build/fuzz/fuzz
jobs="${FUZZ_JOBS:-$(nproc)}"
((jobs > 6)) && jobs=6
mkdir -p fuzz/logs fuzz/crashes

run_target() {
  local target="$1"
  local seeds="fuzz/corpus/$target" work="build/fuzz/corpus/$target"
  mkdir -p "$seeds" "$work" "fuzz/crashes/$target"
  # -timeout: one input taking this many seconds is a failure too (a parser gone quadratic).
  local status=0
  "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="fuzz/crashes/$target/" "$work" "$seeds" \
    >"fuzz/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$status_dir/$target"
}

status_dir="$(mktemp -d)"
trap 'rm -rf "$status_dir"' EXIT
failed=()
running=0
for target in "${targets[@]}"; do
  if [ ! -x "$bin/fuzz_$target" ]; then
    echo "no fuzz target $target" >&2
    exit 2
  fi
  while ((running >= jobs)); do
    wait -n || true
    running=$((running - 1))
  done
  run_target "$target" &
  running=$((running + 1))
done
wait

for target in "${targets[@]}"; do
  if [ "$(cat "$status_dir/$target" 2>/dev/null)" = "0" ]; then
    summary="$(grep -E '^#[0-9]+[[:space:]]+DONE' "fuzz/logs/$target.log" | tail -1 |
      sed -E 's/^#([0-9]+)[[:space:]]+DONE +/\1 runs, /' || true)"
    echo "fuzz $target: ok ($summary)"
  else
    failed+=("$target")
    echo "fuzz $target: FAILED (fuzz/logs/$target.log; inputs in fuzz/crashes/$target/)" >&2
    grep -m1 -E 'ERROR|fuzz check failed|runtime error' "fuzz/logs/$target.log" >&2 || true
  fi
done

if [ "${FUZZ_UPDATE_CORPUS:-}" = "1" ] && ((${#failed[@]} == 0)); then
  for target in "${targets[@]}"; do
    merged="build/fuzz/merged/$target"
    rm -rf "$merged"
    mkdir -p "$merged"
    # Edge coverage only (-use_counters=0): hit counts would keep many more inputs.
    "$bin/fuzz_$target" -merge=1 -use_counters=0 -timeout=30 -rss_limit_mb=4096 "$merged" \
      "fuzz/corpus/$target" "build/fuzz/corpus/$target" >"fuzz/logs/$target.merge.log" 2>&1
    # Inputs kept by name (regression-*) stay whatever coverage they add.
    find "fuzz/corpus/$target" -name 'regression-*' -exec cp {} "$merged/" \;
    rm -rf "fuzz/corpus/$target"
    mv "$merged" "fuzz/corpus/$target"
    echo "fuzz $target: corpus of $(find "fuzz/corpus/$target" -type f | wc -l) inputs"
  done
fi

((${#failed[@]} == 0))
