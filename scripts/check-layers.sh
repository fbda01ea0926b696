#!/usr/bin/env bash
# Fails when a source file under src/ includes a header of a layer above its own, or when Beast
# or Asio is included outside src/http/*.cpp. The libraries link downward only, but a header-only
# include that points the wrong way would still compile; this check closes that gap.
set -euo pipefail
cd "$(dirname "$0")/../src"

# The directories each directory may include from (its own among them), lowest layer first.
declare -A allowed=(
  [common]="common"
  [log]="common log"
  [config]="common log config"
  [security]="common log config security"
  [data]="common log config security data"
  [session]="common log config security data session"
  [core]="common log config security data session core"
  [http]="common log config security http"
  [server]="common log config security data session core http server"
)

status=0
while IFS= read -r file; do
  dir="${file%%/*}"
  [ "$dir" = "$file" ] && continue  # main.cpp, the composition root, may include anything
  permitted="${allowed[$dir]:-}"
  if [ -z "$permitted" ]; then
    echo "$file: directory $dir has no place in the layer list of scripts/check-layers.sh"
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    included="${target%%/*}"
    if [[ " $permitted " != *" $included "* ]]; then
      echo "$file:$line: includes $target, from a layer above $dir"
      status=1
    fi
  done < <(grep -n '^#include "[a-z_]*/' "$file" | sed 's/^\([0-9]*\):#include "\([^"]*\)".*/\1:\2/')
  if [ "$dir" != http ] || [[ "$file" == *.hpp ]]; then
    if grep -n '^#include <boost/\(asio\|beast\)' "$file"; then
      echo "$file: Beast and Asio belong in the .cpp files of http/ only"
      status=1
    fi
  fi
done < <(find . -name '*.cpp' -o -name '*.hpp' | sed 's|^\./||' | sort)

if [ "$status" -ne 0 ]; then
  echo "layer check failed"
fi
exit "$status"
