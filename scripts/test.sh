#!/usr/bin/env bash
# Installs what is needed, starts PostgreSQL and Redis, builds everything and runs every test.
# Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# shellcheck disable=SC1091
. scripts/services.sh

BUILD_DIR=${CORVIK_BUILD_DIR:-build}
JOBS=$(nproc)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

# The JSON decoder's fuzz target (clang, libFuzzer) for a bounded time; a crash fails the run.
FUZZ_DIR=$PWD/${BUILD_DIR}-fuzz
mkdir -p "$FUZZ_DIR"
sh tests/fuzz/twirp/run.sh "${CORVIK_FUZZ_SECONDS:-30}" "$FUZZ_DIR" >"$FUZZ_DIR/fuzz.log" 2>&1 ||
  { tail -50 "$FUZZ_DIR/fuzz.log"; echo "fuzzing the JSON decoder failed"; exit 1; }
tail -3 "$FUZZ_DIR/fuzz.log"
# The serving loop's connections under whole request byte streams, likewise bounded.
sh tests/fuzz/http/run.sh "${CORVIK_FUZZ_SECONDS:-30}" "$FUZZ_DIR" >"$FUZZ_DIR/fuzz-http.log" 2>&1 ||
  { tail -50 "$FUZZ_DIR/fuzz-http.log"; echo "fuzzing the HTTP connections failed"; exit 1; }
tail -3 "$FUZZ_DIR/fuzz-http.log"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
