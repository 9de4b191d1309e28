#!/usr/bin/env bash
# The page's own logic (list rendering, page codes, links, error display),
# run with node's built-in test runner; no browser and no npm packages.
set -euo pipefail
src="${2:?source dir}"
if ! command -v node >/dev/null 2>&1; then
  echo "webui_page: node is missing (scripts/install-deps installs Debian's nodejs)" >&2
  exit 1
fi
cd "$src"
for f in webui/js/*.js; do node --check "$f"; done
exec node --test tests/webui/*.test.js
