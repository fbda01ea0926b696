#!/usr/bin/env bash
# Regenerates the committed browser assets in web/static from web/styles: the stylesheet
# (Tailwind + daisyUI, classes collected from web/templates and web/static/utils.js), the
# humanize-duration browser build and the flag-emoji font. Run after changing templates.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
styles="$root/web/styles"
static="$root/web/static"

cd "$styles"
export BROWSERSLIST_IGNORE_OLD_DATA=1
if [[ ! -d node_modules/tailwindcss || ! -d node_modules/daisyui ]]; then
  npm ci --no-audit --no-fund
fi

npx --offline tailwindcss -c tailwind.config.js -i main.src.css -o "$static/main.css" --minify

install -D -m 0644 node_modules/humanize-duration/humanize-duration.js "$static/humanize-duration.js"
install -D -m 0644 node_modules/country-flag-emoji-polyfill/dist/TwemojiCountryFlags.woff2 \
  "$static/fonts/TwemojiCountryFlags.woff2"

echo "built $(wc -c <"$static/main.css") bytes of main.css"
