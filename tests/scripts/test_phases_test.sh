#!/usr/bin/env bash
# The test command's own process handling (scripts/test-phases.sh), with real processes.
#
# The stop at the end of a run signals only what the run started and still runs: the process group
# of a phase that still runs, and every process that carries the run's mark; never the number of a
# phase that has ended, which by then may be the process group of any program. To hand an ended
# phase's number to an unrelated program, as a busy machine does, the case runs in a PID namespace
# of its own, where the next process id can be chosen (/proc/sys/kernel/ns_last_pid). That needs
# root; elsewhere the case is skipped (status 77).
#
# Each label of a list is checked on its own against a build's targets.
#
# Usage: test_phases_test.sh <source directory>
set -uo pipefail
SRC=$(realpath "$1")
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# --- Labels, against a build file of real ninja.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
(
  # shellcheck source=scripts/test-phases.sh
  . "$SRC/scripts/test-phases.sh"
  mkdir "$WORK/build"
  printf 'build %s: phony\n' unit_cache integration_cache_extra process_server >"$WORK/build/build.ninja"
  require_labels "$WORK/build" unit_cache process_server 2>"$WORK/err" ||
    fail "labels that each select an executable were refused: $(cat "$WORK/err")"
  if require_labels "$WORK/build" unit_cache unit_work integration_cache process_server \
    2>"$WORK/err"; then
    fail "a label that selects no executable passed"
  fi
  for missing in unit_work integration_cache; do
    grep -q "the label $missing selects no test executable" "$WORK/err" ||
      fail "the refusal does not name $missing: $(cat "$WORK/err")"
  done
  ! grep -qE "label (unit_cache|process_server) " "$WORK/err" ||
    fail "the refusal names a label that selects an executable: $(cat "$WORK/err")"
  [ "$(label_pattern unit_cache process_server)" = '^(unit_cache|process_server)$' ] ||
    fail "label_pattern gives $(label_pattern unit_cache process_server)"
  [ "$(labelled_targets "$WORK/build" "$(label_pattern unit_cache integration_cache_extra)")" = \
    "$(printf 'integration_cache_extra\nunit_cache')" ] || fail "labelled_targets selects otherwise"
  exit "$failures"
) || failures=$((failures + $?))

# --- The stop, in a PID namespace of its own.
# shellcheck disable=SC2016
STOP_CASE='
set -uo pipefail
. "$1/scripts/test-phases.sh"
WORK=$2
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# Alive: present and not a zombie.
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d" " -f3 "/proc/$1/stat")" != Z ]; }
# Starts, under the process id $1, an unrelated program that leads a process group of its own and
# is no job of this shell (its parent, the subshell, takes the id before).
unrelated_as() {
  echo $(($1 - 2)) >/proc/sys/kernel/ns_last_pid
  (env -u TEST_RUN_MARK setsid sleep 600 &)
  alive "$1" && [ "$(tr "\0" " " <"/proc/$1/cmdline")" = "sleep 600 " ] ||
    { echo "setup: the id $1 did not go to the unrelated program"; exit 1; }
}
export TEST_RUN_MARK=stop-test-$RANDOM$RANDOM

# A phase that ended and was waited for; its number now leads an unrelated program'"'"'s group.
background DONE done "$WORK/done.log" true
await_phase "$DONE"
unrelated_as "$DONE"
WAITED=$DONE
# A phase that ended without being waited for (a run ended early): bash has reaped it, and its
# number, still in the job table, goes the same way.
background ENDED ended "$WORK/ended.log" true
for _ in $(seq 500); do
  jobs -rp | grep -qx "$ENDED" || break
  sleep 0.01
done
[ ! -e "/proc/$ENDED" ] || { echo "setup: the ended phase is still there"; exit 1; }
unrelated_as "$ENDED"
NOT_WAITED=$ENDED
# A phase that runs, its command without the mark: only its process group reaches it.
background RUNNING running "$WORK/running.log" env -u TEST_RUN_MARK sleep 600
for _ in $(seq 500); do
  IN_GROUP=$(pgrep -g "$RUNNING" -x sleep) && break
  sleep 0.01
done
[ -n "$IN_GROUP" ] || { echo "setup: the running phase did not start"; exit 1; }
# A process that carries the mark and left every phase: only the mark reaches it.
setsid sleep 600 &
MARKED=$!

stop_started >"$WORK/stop.out" 2>&1
alive "$WAITED" || fail "a program under the number of a phase that ended and was waited for was stopped"
alive "$NOT_WAITED" || fail "a program under the number of a phase that ended, not waited for, was stopped"
for _ in $(seq 500); do
  alive "$IN_GROUP" || alive "$MARKED" || break
  sleep 0.01
done
! alive "$IN_GROUP" || fail "the process group of a phase that still runs was not stopped"
! alive "$MARKED" || fail "a process that carries the mark was not stopped"
grep -qE "^ *$MARKED sleep 600\$" "$WORK/stop.out" ||
  fail "the stop does not name what it stopped: $(cat "$WORK/stop.out")"
[ -z "${TEST_RUN_MARK:-}" ] || fail "the mark is still set after the stop"
[ "${#BACKGROUND[@]}" = 0 ] || fail "phases left to signal after the stop: ${BACKGROUND[*]}"
exit "$failures"  # as the namespace'"'"'s first process, its end ends the programs left in it
'
if [ "$(id -u)" != 0 ] || ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "skipped: the stop case needs root and PID namespaces (unshare)"
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi
unshare --pid --fork --mount-proc bash -c "$STOP_CASE" stop-case "$SRC" "$WORK" ||
  failures=$((failures + 1))

[ "$failures" -eq 0 ] && echo "ok"
[ "$failures" -eq 0 ]
