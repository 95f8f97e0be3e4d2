#!/usr/bin/env bash
# Builds the browser client into assets/webclient_assets from webclient/ (npm ci, then the build).
# --check builds into a scratch directory and fails when the committed files differ from it.
set -euo pipefail
cd "$(dirname "$0")/../webclient"

npm ci --no-audit --no-fund --loglevel=error
if [ "${1:-}" = "--check" ]; then
  node scripts/build.mjs --check
else
  node scripts/build.mjs
fi
