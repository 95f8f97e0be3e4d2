#!/usr/bin/env bash
# Builds the browser client into assets/webclient_assets from webclient/ (npm ci, then the build).
# --check builds into a scratch directory and fails when the committed files differ from it.
set -euo pipefail
cd "$(dirname "$0")/../webclient"

npm ci --no-audit --no-fund --loglevel=error

if [ "${1:-}" = "--check" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  node scripts/build.mjs "$scratch"
  if ! diff -r "$scratch" ../assets/webclient_assets; then
    echo "assets/webclient_assets is not the build of webclient/: run scripts/build-webclient.sh and commit" >&2
    exit 1
  fi
  echo "assets/webclient_assets matches its sources"
else
  node scripts/build.mjs
fi
