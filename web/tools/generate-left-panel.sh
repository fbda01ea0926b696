#!/usr/bin/env bash
# Regenerates web/static/images/left-panel from left_panel_images.html with headless chromium.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/../static/images/left-panel"
flags=(--headless --disable-gpu --no-first-run --disable-background-networking
       --disable-component-update --disable-sync)
if [[ "$(id -u)" == 0 ]]; then
  flags+=(--no-sandbox)
fi

mkdir -p "$out"
chromium "${flags[@]}" --virtual-time-budget=20000 --dump-dom "file://$here/left_panel_images.html" \
  2>/dev/null | python3 -c '
import base64, html, re, sys, pathlib
out = pathlib.Path(sys.argv[1])
text = html.unescape(re.search(r"<pre id=\"out\">(.*?)</pre>", sys.stdin.read(), re.S).group(1))
for line in text.strip().splitlines():
    name, data = line.split(" ", 1)
    (out / name).write_bytes(base64.b64decode(data))
    print(name, (out / name).stat().st_size, "bytes")
' "$out"
