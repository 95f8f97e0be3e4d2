#!/usr/bin/env bash
# Checks the layering, installs what is needed, starts PostgreSQL and Redis, builds everything and
# runs every test.
# Prints each phase's wall time ("phase <name>: <seconds> s") so a CI log shows where time goes, and
# ends with ctest's summary of the run of every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# phase <name> <command...>: runs the command and prints how long it took, also when it fails.
# The command runs as a child waited for, so that a signal to this script is handled at once.
phase() {
  local name=$1 start=$SECONDS rc=0 pid
  shift
  "$@" &
  pid=$!
  wait "$pid" || rc=$?
  echo "phase $name: $((SECONDS - start)) s"
  return "$rc"
}

# Layering first: it needs no build and names the offending include or dependency.
phase layers bash scripts/check-layers.sh

# In the foreground: a package install is not to be cut short.
start=$SECONDS
bash scripts/install-deps.sh
echo "phase install: $((SECONDS - start)) s"
start=$SECONDS
# shellcheck disable=SC1091
. scripts/services.sh
echo "phase services: $((SECONDS - start)) s"

# Every process started from here on carries this mark in its environment, also one that left its
# parent (a server or stand-in whose test was killed) or that runs in a process group of its own
# (ninja's compilers): when the script ends, early or not, whatever still carries it is stopped,
# and so are the process groups of the phases that still run. PostgreSQL and Redis, started above,
# stay for the next run. (Not a CORVIK_ name: the tests start the programs without those.)
TEST_RUN_MARK=corvik-test-$$-$(date +%s%N)
export TEST_RUN_MARK
# shellcheck source=scripts/test-phases.sh
. scripts/test-phases.sh
trap stop_started EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# One build runs every test: unit, integration, the programs' process tests, the browser client and
# the Python client, all with AddressSanitizer and UndefinedBehaviorSanitizer, so each test runs
# once and also finds what the sanitizers see. A second, small build runs the serving loop, the
# Redis client and pool, and the job queue under ThreadSanitizer. A third is the build users run,
# made as scripts/run.sh makes it (GCC, optimised) with warnings as errors: the programs' process
# tests run once more against it. CORVIK_SKIP_SANITIZERS=1 makes the first build a plain GCC one
# and leaves the other two out (a quicker local run).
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
  # most tests wait on servers and processes rather than compute.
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

TSAN_DIR=${BUILD_DIR}-tsan
GCC_DIR=${BUILD_DIR}-gcc
# The test executables (with what they depend on) of these labels: the serving loop, the Redis
# client and pool, and the job queue.
TSAN_LABELS=(unit_corvik_server unit_cache integration_cache unit_work integration_work
             unit_work_client integration_work_client)
# The process tests of the two programs: serving, wiring, configuration, sign-in and backup.
GCC_LABELS=(process_server process_wiring process_config process_auth process_backup)
# Save the one that waits out the five-minute keep-alive limit: a wait on the clock, the same in
# either build, which would add those minutes to the end of the run.
GCC_EXCLUDE='IdleKeepAliveConnectionStaysUntilTheKeepAliveLimit'
if [ "${CORVIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  # clang 16 as well: it compiles these under ThreadSanitizer in less than half GCC's time.
  fresh_unless_compiler "$TSAN_DIR" clang++-16
  cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIK_SANITIZE=thread \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCORVIK_BUILD_BENCH=OFF >/dev/null
  # The build of scripts/run.sh (its build type, no sanitizer, GCC's optimiser and its warnings),
  # with warnings as errors: the programs and their process tests.
  fresh_unless_compiler "$GCC_DIR" c++
  cmake -S . -B "$GCC_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIK_SANITIZE= \
    -DCORVIK_WERROR=ON -DCORVIK_BUILD_TESTS=ON -DCORVIK_BUILD_BENCH=OFF "${BUILD_INFO[@]}" >/dev/null
  # Each label on its own, before anything builds: a test executable renamed or dropped would
  # otherwise silently leave those runs.
  labels_missing=0
  require_labels "$TSAN_DIR" "${TSAN_LABELS[@]}" || labels_missing=1
  require_labels "$GCC_DIR" "${GCC_LABELS[@]}" || labels_missing=1
  [ "$labels_missing" = 0 ] || exit 1
fi

# The browser client's npm packages download beside the build (network rather than cores); the
# tests' setup step then finds them installed, or waits for this install, or installs them itself
# if it failed.
NPM_LOG=$BUILD_DIR/npm-ci.log
background NPM_PID npm "$NPM_LOG" bash webclient/scripts/npm-ci.sh
background BUILD_PID build "$BUILD_DIR/build.log" phase build cmake --build "$BUILD_DIR" -j "$JOBS"
await_phase "$BUILD_PID"

# ctest's closing lines of a log: the share of tests passed, the failed ones, the total time.
summary() { sed -n '/tests passed, /,$p' "$1"; }

# Every test of that build next, in the background: most of them wait on servers and child
# processes and leave cores idle, which the fuzz targets and the other two builds use
# meanwhile at a lower priority (raised again once the tests are done).
TEST_LOG=$BUILD_DIR/ctest.log
ctest_start=$SECONDS
background CTEST_PID ctest "$TEST_LOG" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$TEST_JOBS" --timeout 900
failed=0

# The libFuzzer targets (clang, a build directory of their own) side by side for a bounded time: the
# Twirp JSON decoder, the serving loop's connections under whole request byte streams, and the
# TOML entry under arbitrary text. A crash fails the run.
mkdir -p "${BUILD_DIR}-fuzz"
background FUZZ_PID fuzz "${BUILD_DIR}-fuzz/run.log" \
  phase fuzz nice -n 10 bash tests/fuzz/run.sh "${CORVIK_FUZZ_SECONDS:-30}" "$PWD/${BUILD_DIR}-fuzz" \
  twirp http toml

TSAN_BUILD_PID=
GCC_BUILD_PID=
if [ "${CORVIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  mapfile -t TSAN_TARGETS < <(labelled_targets "$TSAN_DIR" "$(label_pattern "${TSAN_LABELS[@]}")")
  background TSAN_BUILD_PID build-tsan "$TSAN_DIR/build.log" \
    phase build-tsan nice -n 10 cmake --build "$TSAN_DIR" -j "$JOBS" --target "${TSAN_TARGETS[@]}"
  mapfile -t GCC_TARGETS < <(labelled_targets "$GCC_DIR" "$(label_pattern "${GCC_LABELS[@]}")")
  background GCC_BUILD_PID build-gcc "$GCC_DIR/build.log" \
    phase build-gcc nice -n 10 cmake --build "$GCC_DIR" -j "$JOBS" \
    --target server corvik_backup "${GCC_TARGETS[@]}"
fi

rc=0
await_phase "$CTEST_PID" || rc=$?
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

# The ThreadSanitizer tests and the process tests of the GCC build once the others are done (they
# would compete with them for the cores), side by side with each other and with what is left of the
# fuzz run. Each label was found to select a test executable before the builds; --no-tests=error
# fails a run that still selects no test.
TSAN_LOG=$TSAN_DIR/ctest.log
GCC_LOG=$GCC_DIR/ctest.log
rm -f "$TSAN_LOG" "$GCC_LOG"
TSAN_TEST_PID=
GCC_TEST_PID=
if [ -n "$TSAN_BUILD_PID" ]; then
  if await_phase "$TSAN_BUILD_PID"; then
    background TSAN_TEST_PID ctest-tsan "$TSAN_LOG" \
      phase ctest-tsan env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir "$TSAN_DIR" --output-on-failure --no-tests=error -j "$TEST_JOBS" --timeout 900 \
      -L "$(label_pattern "${TSAN_LABELS[@]}")"
  else
    failed=1
  fi
fi
if [ -n "$GCC_BUILD_PID" ]; then
  if await_phase "$GCC_BUILD_PID"; then
    background GCC_TEST_PID ctest-gcc "$GCC_LOG" \
      phase ctest-gcc ctest --test-dir "$GCC_DIR" --output-on-failure --no-tests=error \
      -j "$TEST_JOBS" --timeout 900 -L "$(label_pattern "${GCC_LABELS[@]}")" -E "$GCC_EXCLUDE"
  else
    failed=1
  fi
fi
for pid in $TSAN_TEST_PID $GCC_TEST_PID $FUZZ_PID; do
  await_phase "$pid" || failed=1
done
# Its failure shows in the tests' setup step, which installed the packages again.
await_phase "$NPM_PID" || true
# Leftovers (a test's server that outlived it) are stopped and named before the summaries.
stop_started
trap - EXIT

echo "phase total: $SECONDS s"
# The summaries once more, that of every test last, so that the run ends with it.
for log in "$TSAN_LOG" "$GCC_LOG"; do
  [ ! -f "$log" ] || { echo "== $log"; summary "$log"; }
done
echo "== $TEST_LOG"
summary "$TEST_LOG"
if [ "$rc" = 0 ] && [ "$failed" != 0 ]; then rc=1; fi
exit "$rc"
