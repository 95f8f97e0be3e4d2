#!/usr/bin/env bash
# Builds libFuzzer targets with clang 16 in a build directory of their own and runs them side by side
# for a bounded time; a crash in any fails the run.
# Usage: tests/fuzz/run.sh <seconds> <build directory> <twirp|http|toml>...
# Each target's seeds and dictionary lie beside it in tests/fuzz/<name>/; its output goes to
# <build directory>/fuzz-<name>.log, a crashing input to <build directory>/crash-*.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
seconds=$1
build=$2
shift 2

declare -A executable=([twirp]=fuzz_twirp_json [http]=fuzz_http_connection [toml]=fuzz_toml)
declare -A dictionary=([twirp]=json.dict [http]=http.dict [toml]=toml.dict)
# The serving loop and the TOML entry take bounded inputs; the JSON decoder keeps libFuzzer's own.
declare -A limits=([twirp]="" [http]=-max_len=16384 [toml]=-max_len=8192)
for name in "$@"; do
  [ -n "${executable[$name]:-}" ] || { echo "unknown fuzz target: $name (twirp, http or toml)" >&2; exit 2; }
done

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCORVIK_BUILD_FUZZ=ON -DCORVIK_BUILD_TESTS=OFF -DCORVIK_BUILD_BENCH=OFF >/dev/null
targets=()
for name in "$@"; do targets+=("${executable[$name]}"); done
ninja -C "$build" "${targets[@]}"

# Work on copies so the seeds in the tree stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A pid
for name in "$@"; do
  mkdir "$work/$name"
  cp "$here/$name"/corpus/* "$work/$name"/
  # shellcheck disable=SC2086
  "$build/tests/fuzz/$name/${executable[$name]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 ${limits[$name]} -dict="$here/$name/${dictionary[$name]}" \
    -artifact_prefix="$build/" -print_final_stats=1 "$work/$name" >"$build/fuzz-$name.log" 2>&1 &
  pid[$name]=$!
done
rc=0
for name in "$@"; do
  if wait "${pid[$name]}"; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$name.log" |
      tr -s ' ' | cut -d' ' -f2) runs, no crash"
  else
    rc=1
    tail -50 "$build/fuzz-$name.log"
    echo "fuzz $name: failed (log: $build/fuzz-$name.log)"
  fi
done
exit "$rc"
