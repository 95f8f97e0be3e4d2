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
# Redis client and pool, and the job queue under ThreadSanitizer, and a third has GCC compile the
# programs. CORVIK_SKIP_SANITIZERS=1 makes the first build a plain GCC one and leaves the other two
# out (a quicker local run).
# Each build has a directory of its own, apart from the `build` of scripts/run.sh.
BUILD_DIR=${CORVIK_BUILD_DIR:-build-test}
JOBS=$(nproc)
# Most tests wait on servers and child processes rather than compute: two per core run at once, and
# at least eight. (Eight at a time took 720 s on two cores and still 430 s on eight.)
TEST_JOBS=$((2 * JOBS > 8 ? 2 * JOBS : 8))
if [ "${CORVIK_SKIP_SANITIZERS:-0}" = 1 ]; then
  FLAGS=(-DCORVIK_SANITIZE= -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
else
  # clang 16, unoptimised: the build is the larger part of the run. With both sanitizers, clang
  # compiles a file about three times faster than GCC, and -O0 a quarter faster than -O1, while
  # most tests wait on servers and processes rather than compute. GCC compiles the programs below,
  # as it does in every user's build.
  FLAGS=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
         -DCORVIK_SANITIZE=address,undefined -DCORVIK_SANITIZE_OPT=-O0)
  export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
# No test runs a benchmark, so the test build leaves them out. The commit, build time, builder and
# host are passed as the About page shows them.
mapfile -t BUILD_INFO < <(bash scripts/build-info.sh "$BUILD_DIR")
# A directory configured for another compiler (CORVIK_SKIP_SANITIZERS changed, or by an older
# version of this script) starts afresh.
fresh_unless_compiler() {
  if [ -f "$1/CMakeCache.txt" ] &&
    ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$2\$" "$1/CMakeCache.txt"; then
    rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  fi
}
compiler=c++
[ "${CORVIK_SKIP_SANITIZERS:-0}" = 1 ] || compiler=clang++-16
fresh_unless_compiler "$BUILD_DIR" "$compiler"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${FLAGS[@]}" \
  -DCORVIK_BUILD_BENCH=OFF "${BUILD_INFO[@]}" >/dev/null
# The browser client's npm packages download beside the build (network rather than cores); the
# tests' setup step then finds them installed, or waits for this install, or installs them itself
# if it failed.
NPM_LOG=$BUILD_DIR/npm-ci.log
bash webclient/scripts/npm-ci.sh >"$NPM_LOG" 2>&1 &
NPM_PID=$!
trap 'kill $NPM_PID 2>/dev/null || true' EXIT
phase build cmake --build "$BUILD_DIR" -j "$JOBS"

# Every test of that build next, in the background: most of them wait on servers and child
# processes and leave cores idle, which the fuzz targets and the other two builds use
# meanwhile at a lower priority (raised again once the tests are done). The log is shown at the end.
TEST_LOG=$BUILD_DIR/ctest.log
ctest_start=$SECONDS
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 900 >"$TEST_LOG" 2>&1 &
CTEST_PID=$!
FUZZ_PID=
TSAN_BUILD_PID=
# Whatever still runs in the background goes when the script ends early.
trap 'kill $NPM_PID $CTEST_PID $FUZZ_PID $TSAN_BUILD_PID 2>/dev/null || true' EXIT
failed=0

# The libFuzzer targets (clang, a build directory of their own) side by side for a bounded time: the
# Twirp JSON decoder, the serving loop's connections under whole request byte streams, and the
# TOML entry under arbitrary text. A crash fails the run.
# In the background as well, its output shown at the end, as is the ThreadSanitizer build.
mkdir -p "${BUILD_DIR}-fuzz"
FUZZ_LOG=${BUILD_DIR}-fuzz/run.log
phase fuzz nice -n 10 bash tests/fuzz/run.sh "${CORVIK_FUZZ_SECONDS:-30}" "$PWD/${BUILD_DIR}-fuzz" \
  twirp http toml >"$FUZZ_LOG" 2>&1 &
FUZZ_PID=$!

TSAN_DIR=${BUILD_DIR}-tsan
GCC_DIR=${BUILD_DIR}-gcc
GCC_BUILD_PID=
# The test executables (with what they depend on) whose CTest label matches.
TSAN_LABELS='^(unit_corvik_server|unit_cache|integration_cache|(unit|integration)_work(_client)?)$'
if [ "${CORVIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  # clang 16 as well: it compiles these under ThreadSanitizer in less than half GCC's time.
  fresh_unless_compiler "$TSAN_DIR" clang++-16
  cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIK_SANITIZE=thread \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCORVIK_BUILD_BENCH=OFF >/dev/null
  mapfile -t TSAN_TARGETS < <(ninja -C "$TSAN_DIR" -t targets all |
    sed -n 's/^\([a-z0-9_]*\): phony$/\1/p' | grep -E "$TSAN_LABELS" | sort -u)
  phase build-tsan nice -n 10 cmake --build "$TSAN_DIR" -j "$JOBS" --target "${TSAN_TARGETS[@]}" &
  TSAN_BUILD_PID=$!
  # GCC, which users build with, compiles every source of the two programs, warnings as errors;
  # unoptimised, as nothing runs them, which halves its time.
  cmake -S . -B "$GCC_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" \
    -DCORVIK_BUILD_TESTS=OFF -DCORVIK_BUILD_BENCH=OFF >/dev/null
  phase build-gcc nice -n 10 cmake --build "$GCC_DIR" -j "$JOBS" --target server corvik_backup &
  GCC_BUILD_PID=$!
fi
# Whatever still runs in the background goes when the script ends early.
trap 'kill $NPM_PID $CTEST_PID $FUZZ_PID $TSAN_BUILD_PID $GCC_BUILD_PID 2>/dev/null || true' EXIT

rc=0
wait "$CTEST_PID" || rc=$?
echo "phase ctest: $((SECONDS - ctest_start)) s (from the end of the build)"
# The tests are done: what still builds or fuzzes no longer gives way, also not to other load on the
# machine (only root may raise a priority; elsewhere it stays lowered).
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
mapfile -t STILL_RUNNING < <(descendants $$)
[ "${#STILL_RUNNING[@]}" -eq 0 ] || renice -n 0 -p "${STILL_RUNNING[@]}" >/dev/null 2>&1 || true
tsan_built=0
if [ -n "$TSAN_BUILD_PID" ]; then
  if wait "$TSAN_BUILD_PID"; then tsan_built=1; else failed=1; fi
fi
# The ThreadSanitizer tests once the others are done (some of them use the same fixed local
# addresses), beside what is left of the GCC build and the fuzz run.
TSAN_LOG=$TSAN_DIR/ctest.log
rm -f "$TSAN_LOG"
tsan_tests() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$TSAN_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 900 \
    -L "$TSAN_LABELS" >"$TSAN_LOG" 2>&1
}
if [ "$tsan_built" = 1 ]; then phase ctest-tsan tsan_tests || failed=1; fi
if [ -n "$GCC_BUILD_PID" ]; then wait "$GCC_BUILD_PID" || failed=1; fi
wait "$FUZZ_PID" || failed=1
# Its failure shows in the tests' setup step, which installed the packages again.
wait "$NPM_PID" || cat "$NPM_LOG"
trap - EXIT
cat "$FUZZ_LOG"
[ ! -f "$TSAN_LOG" ] || cat "$TSAN_LOG"
cat "$TEST_LOG"

echo "phase total: $SECONDS s"
# ctest's summary of every test once more, so that the run ends with it.
sed -n '/tests passed, /,$p' "$TEST_LOG"
if [ "$rc" = 0 ] && [ "$failed" != 0 ]; then rc=1; fi
exit "$rc"
