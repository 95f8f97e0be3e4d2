#!/usr/bin/env bash
# Installs the browser client's npm packages from the committed lockfile, once per lockfile: the
# test command starts this beside the C++ build, and the tests' setup step then finds the packages
# installed (or waits for that install to end) instead of downloading them again.
# Usage: npm-ci.sh [npm]
set -euo pipefail
cd "$(dirname "$0")/.."
NPM=${1:-npm}
# One install at a time in this checkout.
exec 9<"scripts/npm-ci.sh"
flock 9
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat node_modules/.installed-lockfile 2>/dev/null)" = "$want" ]; then
  echo "npm packages of package-lock.json $want already installed"
  exit 0
fi
"$NPM" ci --no-audit --no-fund --loglevel=error
echo "$want" >node_modules/.installed-lockfile
