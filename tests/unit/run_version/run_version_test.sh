#!/usr/bin/env bash
# The local run and the stand-in tour of scripts/run.sh report one version: that of the checkout's
# VERSION, which CMake's project version is too. `server` reads it from "../VERSION.in" beside its
# working directory; each run's own step that lays that file out runs here, in a scratch directory.
# Usage: run_version_test.sh <source directory> <CMake project version>
set -uo pipefail
SRC=$(realpath "$1")
PROJECT_VERSION=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

version=$(cat "$SRC/VERSION")
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "VERSION holds \"$version\", not one x.y.z"
[ "$PROJECT_VERSION" = "$version" ] || fail "CMake's project version $PROJECT_VERSION, VERSION $version"

# The local run: the lines of scripts/run.sh that write VERSION.in, with its variables.
mkdir -p "$WORK/local/.run/server"
lines=$(grep -E 'VERSION\.in' "$SRC/scripts/run.sh" | grep -vE '^[[:space:]]*#')
if [ -z "$lines" ]; then
  fail "scripts/run.sh writes no VERSION.in"
else
  (cd "$WORK/local" && ROOT=$SRC && WORK=$WORK/local/.run/server && eval "$lines") ||
    fail "the lines of scripts/run.sh that write VERSION.in failed: $lines"
  local_version=$(cat "$WORK/local/.run/VERSION.in" 2>/dev/null)
  [ "$local_version" = "$version" ] || fail "the local run lays out \"$local_version\", VERSION \"$version\""
fi

# The tour: the stand-in stack's own step.
mkdir -p "$WORK/tour"
/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1] + "/tests/fakes")
import standin_stack; standin_stack.lay_out_version(sys.argv[2], sys.argv[1])' "$SRC" "$WORK/tour" ||
  fail "the stand-in stack cannot lay out its version"
tour_version=$(cat "$WORK/tour/VERSION.in" 2>/dev/null)
[ "$tour_version" = "$version" ] || fail "the tour lays out \"$tour_version\", VERSION \"$version\""

[ "$failures" -eq 0 ] && echo "ok: both runs report $version"
[ "$failures" -eq 0 ]
