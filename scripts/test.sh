#!/usr/bin/env bash
# Checks the layering, installs what is needed, starts PostgreSQL and Redis, builds everything and
# runs every test.
# Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

# Layering first: it needs no build and names the offending include or dependency.
bash scripts/check-layers.sh

bash scripts/install-deps.sh
# shellcheck disable=SC1091
. scripts/services.sh

BUILD_DIR=${CORVIK_BUILD_DIR:-build}
JOBS=$(nproc)
# Line tables keep the test run's stack traces readable at a fraction of full debug information's
# build time.
# The commit, build time, builder and host, as the About page shows them.
mapfile -t BUILD_INFO < <(bash scripts/build-info.sh "$BUILD_DIR")
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${BUILD_INFO[@]}" >/dev/null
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
# The TOML entry under arbitrary text, likewise bounded.
sh tests/fuzz/toml/run.sh "${CORVIK_FUZZ_SECONDS:-30}" "$FUZZ_DIR" >"$FUZZ_DIR/fuzz-toml.log" 2>&1 ||
  { tail -50 "$FUZZ_DIR/fuzz-toml.log"; echo "fuzzing the TOML entry failed"; exit 1; }
tail -3 "$FUZZ_DIR/fuzz-toml.log"

# --- Sanitizer runs -----------------------------------------------------------------------------
# AddressSanitizer with UndefinedBehaviorSanitizer over the unit and integration tests, and
# ThreadSanitizer over the serving loop, the Redis client and pool, and the job queue. Each has a
# build directory of its own (CORVIK_SANITIZE, no benchmarks) and compiles only the test
# executables it runs. CORVIK_SKIP_SANITIZERS=1 leaves them out of a local run.
if [ "${CORVIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The test executables (with what they depend on) whose CTest label matches the pattern.
  sanitizer_run() {
    local dir=$1 sanitize=$2 labels=$3
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIK_SANITIZE="$sanitize" \
      >/dev/null
    local targets
    targets=$(ninja -C "$dir" -t targets all | sed -n 's/^\([a-z0-9_]*\): phony$/\1/p' |
      grep -E "$labels" | sort -u)
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$JOBS" --target $targets
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 900 -L "$labels"
  }
  export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  sanitizer_run "${BUILD_DIR}-asan" address,undefined '^(unit|integration)_[a-z0-9_]+$'

  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  sanitizer_run "${BUILD_DIR}-tsan" thread \
    '^(unit_corvik_server|unit_cache|integration_cache|(unit|integration)_work(_client)?)$'
fi

# Every test of the normal build last, so that the run ends with its summary.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
