#!/usr/bin/env bash
# The local run and the stand-in tour of scripts/run.sh report one version: that of the checkout's
# VERSION. Each run's own step that lays out "VERSION.in" runs here, in a scratch directory, and
# the built `server` then starts in that run's working directory and names the version it reports
# (it stops right after, finding no settings there).
# Usage: run_version_test.sh <source directory> <server> <version fixed by the build, or "">
set -uo pipefail
SRC=$(realpath "$1")
SERVER=$(realpath "$2")
BUILD_VERSION=${3:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

version=$(cat "$SRC/VERSION")
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "VERSION holds \"$version\", not one x.y.z"
# Without a version fixed by the build, `server` reads "../VERSION.in" and marks it a snapshot.
expected=${BUILD_VERSION:-$version-SNAPSHOT}
[ -x "$SERVER" ] || fail "no server program at $SERVER"

# reported <name> <working directory>: runs `server` there and checks the version it names.
reported() {
  local env=(PATH=/usr/bin:/bin HOME="$WORK")
  # The test command's sweep finds a server left behind by this mark.
  [ -z "${TEST_RUN_MARK:-}" ] || env+=(TEST_RUN_MARK="$TEST_RUN_MARK")
  # The bound only ends a server that, against expectation, found settings and went on.
  local out
  out=$(cd "$2" && env -i "${env[@]}" timeout -s KILL 120 "$SERVER" </dev/null 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g')
  local got
  got=$(sed -n 's/.*Build Information.* version=\([^ ]*\).*/\1/p' <<<"$out" | head -n 1)
  [ "$got" = "$expected" ] ||
    fail "the $1 run's server reports \"$got\", expected \"$expected\"; its output: $out"
}

# The local run: the lines of scripts/run.sh that write VERSION.in, with its variables.
mkdir -p "$WORK/local/.run/server"
lines=$(grep -E 'VERSION\.in' "$SRC/scripts/run.sh" | grep -vE '^[[:space:]]*#')
if [ -z "$lines" ]; then
  fail "scripts/run.sh writes no VERSION.in"
else
  (cd "$WORK/local" && ROOT=$SRC && WORK=$WORK/local/.run/server && eval "$lines") ||
    fail "the lines of scripts/run.sh that write VERSION.in failed: $lines"
  reported local "$WORK/local/.run/server"
fi

# The tour: the stand-in stack's own step; its server works in "work" of the stack's directory.
mkdir -p "$WORK/tour/work"
/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1] + "/tests/fakes")
import standin_stack; standin_stack.lay_out_version(sys.argv[2], sys.argv[1])' "$SRC" "$WORK/tour" ||
  fail "the stand-in stack cannot lay out its version"
reported tour "$WORK/tour/work"

[ "$failures" -eq 0 ] && echo "ok: both runs report $expected"
[ "$failures" -eq 0 ]
