# Sourced by scripts/test.sh: its background phases, the test executables a label selects, and the
# stop of what a run started. Expects TEST_RUN_MARK to be exported before the first phase starts:
# every process of the run inherits it, which is how the stop finds those that left their phase.

PHASES_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The job ids (each the process group of its phase) of the background phases not yet waited for.
# Only these may be signalled: once a phase has been waited for, its number is free again and may
# by now be the process group of any program on the machine.
BACKGROUND=()

# In the background: its output goes to <log> and, as it comes, each line headed by "[<name>] ",
# to this command's output, so that a run stopped at its time limit still shows what ran and what
# failed; its process group (set -m) is stopped with the script while it runs. The job's id goes to
# the named variable; await_phase waits for it.
# background <variable> <name> <log> <command...>
background() {
  local var=$1 name=$2 log=$3
  shift 3
  set -m
  (
    set +m
    "$@" 2>&1 | tee "$log" | sed -u "s/^/[$name] /" || exit "${PIPESTATUS[0]}"
  ) &
  set +m
  printf -v "$var" '%s' "$!"
  BACKGROUND+=("$!")
}

# await_phase <job id>: waits for a background phase and gives its status; from then on the phase
# is no longer the run's to signal.
await_phase() {
  local pid=$1 rc=0 left=() p
  wait "$pid" || rc=$?
  for p in "${BACKGROUND[@]}"; do
    [ "$p" = "$pid" ] || left+=("$p")
  done
  BACKGROUND=("${left[@]}")
  return "$rc"
}

# stop_started: stops what the run started and still runs. The process groups of the phases that
# still run first (bash's own job table says which: a phase that ended, even one not waited for,
# is left alone), then every process that carries the run's mark, found and signalled by
# scripts/stop-marked.py, which names them. The mark is dropped, so that nothing started
# afterwards carries it.
stop_started() {
  local mark=${TEST_RUN_MARK:-} running=() groups=() pid
  unset TEST_RUN_MARK
  mapfile -t running < <(jobs -rp)
  for pid in "${BACKGROUND[@]}"; do
    [[ " ${running[*]} " != *" $pid "* ]] || groups+=("-$pid")
  done
  BACKGROUND=()
  [ "${#groups[@]}" -eq 0 ] || kill -TERM -- "${groups[@]}" 2>/dev/null || true
  [ -z "$mark" ] || /usr/bin/python3 "$PHASES_DIR/stop-marked.py" "$mark" || true
}

# labelled_targets <build dir> <label pattern>: the test executables of a configured build whose
# label (the executable's name) matches.
labelled_targets() {
  ninja -C "$1" -t targets all | sed -n 's/^\([a-z0-9_]*\): phony$/\1/p' | grep -E "$2" | sort -u
}

# label_pattern <label...>: the ctest -L pattern that selects exactly these labels.
label_pattern() {
  local IFS='|'
  echo "^($*)\$"
}

# require_labels <build dir> <label...>: fails, naming each, when a label selects no test
# executable of the build (one renamed or dropped), which the pattern of all of them would hide.
require_labels() {
  local dir=$1 label missing=0 targets
  shift
  targets=$'\n'$(labelled_targets "$dir" .)$'\n'
  for label in "$@"; do
    if [[ $targets != *$'\n'"$label"$'\n'* ]]; then
      echo "the label $label selects no test executable in $dir" >&2
      missing=1
    fi
  done
  return "$missing"
}
