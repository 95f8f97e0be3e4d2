#!/usr/bin/env bash
# Checks the layering, installs what is needed, starts PostgreSQL and Redis, builds everything and
# runs every test.
# Prints each phase's wall time ("phase <name>: <seconds> s") so a CI log shows where time goes, and
# ends with ctest's summary of the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."

# phase <name> <command...>: runs the command and prints how long it took, also when it fails.
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  echo "phase $name: $((SECONDS - start)) s"
  return "$rc"
}

# Layering first: it needs no build and names the offending include or dependency.
phase layers bash scripts/check-layers.sh

phase install bash scripts/install-deps.sh
start=$SECONDS
# shellcheck disable=SC1091
. scripts/services.sh
echo "phase services: $((SECONDS - start)) s"

BUILD_DIR=${CORVIK_BUILD_DIR:-build}
JOBS=$(nproc)
# No test runs a benchmark, so the test build leaves them out. Line tables keep the test run's stack
# traces readable at a fraction of full debug information's build time. The commit, build time,
# builder and host are passed as the About page shows them.
mapfile -t BUILD_INFO < <(bash scripts/build-info.sh "$BUILD_DIR")
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCORVIK_BUILD_BENCH=OFF "${BUILD_INFO[@]}" \
  >/dev/null
phase build cmake --build "$BUILD_DIR" -j "$JOBS"

# The libFuzzer targets (clang) for a bounded time each; a crash fails the run. Each builds in a
# directory of its own.
FUZZ_DIR=$PWD/${BUILD_DIR}-fuzz
mkdir -p "$FUZZ_DIR"
# fuzz <name> <what it fuzzes> <run script>
fuzz() {
  local name=$1 what=$2 script=$3
  phase "fuzz-$name" sh "$script" "${CORVIK_FUZZ_SECONDS:-30}" "$FUZZ_DIR" \
    >"$FUZZ_DIR/fuzz-$name.log" 2>&1 ||
    { tail -50 "$FUZZ_DIR/fuzz-$name.log"; echo "fuzzing $what failed"; exit 1; }
  tail -4 "$FUZZ_DIR/fuzz-$name.log"
}
fuzz twirp "the JSON decoder" tests/fuzz/twirp/run.sh
# The serving loop's connections under whole request byte streams.
fuzz http "the HTTP connections" tests/fuzz/http/run.sh
# The TOML entry under arbitrary text.
fuzz toml "the TOML entry" tests/fuzz/toml/run.sh

# --- Sanitizer runs -----------------------------------------------------------------------------
# AddressSanitizer with UndefinedBehaviorSanitizer over the unit and integration tests, and
# ThreadSanitizer over the serving loop, the Redis client and pool, and the job queue. Each has a
# build directory of its own (CORVIK_SANITIZE, no benchmarks) and compiles only the test
# executables it runs. CORVIK_SKIP_SANITIZERS=1 leaves them out of a local run.
if [ "${CORVIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The test executables (with what they depend on) whose CTest label matches the pattern.
  sanitizer_run() {
    local name=$1 dir=$2 sanitize=$3 labels=$4
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIK_SANITIZE="$sanitize" \
      >/dev/null
    local targets
    targets=$(ninja -C "$dir" -t targets all | sed -n 's/^\([a-z0-9_]*\): phony$/\1/p' |
      grep -E "$labels" | sort -u)
    # shellcheck disable=SC2086
    phase "build-$name" cmake --build "$dir" -j "$JOBS" --target $targets
    phase "ctest-$name" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 900 \
      -L "$labels"
  }
  export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  sanitizer_run asan "${BUILD_DIR}-asan" address,undefined '^(unit|integration)_[a-z0-9_]+$'

  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  sanitizer_run tsan "${BUILD_DIR}-tsan" thread \
    '^(unit_corvik_server|unit_cache|integration_cache|(unit|integration)_work(_client)?)$'
fi

# Every test of the normal build last. Its output streams as it runs; the phase times follow, then
# ctest's summary once more, so that the run ends with it.
start=$SECONDS
rc=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600 2>&1 |
  tee "$BUILD_DIR/ctest.log" || rc=$?
echo "phase ctest: $((SECONDS - start)) s"
echo "phase total: $SECONDS s"
sed -n '/tests passed, /,$p' "$BUILD_DIR/ctest.log"
exit "$rc"
