#!/usr/bin/env bash
# Checks the layering, installs what is needed, starts PostgreSQL and Redis, builds everything and
# runs every test.
# Prints each phase's wall time ("phase <name>: <seconds> s") so a CI log shows where time goes, and
# ends with ctest's summary of the run of every test.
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

# One build runs every test: unit, integration, the programs' process tests, the browser client and
# the Python client, all with AddressSanitizer and UndefinedBehaviorSanitizer, so each test runs
# once and also finds what the sanitizers see. A second, small build runs the serving loop, the
# Redis client and pool, and the job queue under ThreadSanitizer. CORVIK_SKIP_SANITIZERS=1 makes
# the first build a plain one and leaves the second out (a quicker local run).
# Each build has a directory of its own, apart from the `build` of scripts/run.sh.
BUILD_DIR=${CORVIK_BUILD_DIR:-build-test}
JOBS=$(nproc)
# Most tests wait on servers and child processes rather than compute: at least eight run at once,
# also on a machine with fewer cores.
TEST_JOBS=$((JOBS > 8 ? JOBS : 8))
if [ "${CORVIK_SKIP_SANITIZERS:-0}" = 1 ]; then
  FLAGS=(-DCORVIK_SANITIZE= -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
else
  # Unoptimised: the build is the larger part of the run, and -O0 compiles it a quarter faster
  # than -O1, while most tests wait on servers and processes rather than compute.
  FLAGS=(-DCORVIK_SANITIZE=address,undefined -DCORVIK_SANITIZE_OPT=-O0)
  export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
# No test runs a benchmark, so the test build leaves them out. The commit, build time, builder and
# host are passed as the About page shows them.
mapfile -t BUILD_INFO < <(bash scripts/build-info.sh "$BUILD_DIR")
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${FLAGS[@]}" \
  -DCORVIK_BUILD_BENCH=OFF "${BUILD_INFO[@]}" >/dev/null
phase build cmake --build "$BUILD_DIR" -j "$JOBS"

# The libFuzzer targets (clang, a build directory of their own) side by side for a bounded time: the
# Twirp JSON decoder, the serving loop's connections under whole request byte streams, and the
# TOML entry under arbitrary text. A crash fails the run.
phase fuzz bash tests/fuzz/run.sh "${CORVIK_FUZZ_SECONDS:-30}" "$PWD/${BUILD_DIR}-fuzz" twirp http toml

if [ "${CORVIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  TSAN_DIR=${BUILD_DIR}-tsan
  # The test executables (with what they depend on) whose CTest label matches.
  TSAN_LABELS='^(unit_corvik_server|unit_cache|integration_cache|(unit|integration)_work(_client)?)$'
  cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIK_SANITIZE=thread \
    >/dev/null
  mapfile -t TSAN_TARGETS < <(ninja -C "$TSAN_DIR" -t targets all |
    sed -n 's/^\([a-z0-9_]*\): phony$/\1/p' | grep -E "$TSAN_LABELS" | sort -u)
  phase build-tsan cmake --build "$TSAN_DIR" -j "$JOBS" --target "${TSAN_TARGETS[@]}"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 phase ctest-tsan \
    ctest --test-dir "$TSAN_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 900 -L "$TSAN_LABELS"
fi

# Every test last. Its output streams as it runs; the phase times follow, then ctest's summary once
# more, so that the run ends with it.
start=$SECONDS
rc=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 900 2>&1 |
  tee "$BUILD_DIR/ctest.log" || rc=$?
echo "phase ctest: $((SECONDS - start)) s"
echo "phase total: $SECONDS s"
sed -n '/tests passed, /,$p' "$BUILD_DIR/ctest.log"
exit "$rc"
