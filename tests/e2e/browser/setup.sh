#!/usr/bin/env bash
# Installs the browser tests' npm packages (playwright-core) as the lockfile pins
# them, when missing or when another version is installed (an older checkout's).
set -euo pipefail
cd "$(dirname "$0")"
version_of() {  # the playwright-core version a package-lock.json or package.json names
  node -e 'const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
           console.log((j.packages ? j.packages["node_modules/playwright-core"] : j).version)' "$1" 2>/dev/null || true
}
if [ ! -d node_modules/playwright-core ] ||
   [ "$(version_of node_modules/playwright-core/package.json)" != "$(version_of package-lock.json)" ]; then
  npm ci --no-audit --no-fund
fi
