#!/bin/sh
# Builds the TOML entry's fuzz target with clang in a build directory of its own and runs it for a
# bounded time. Usage: tests/fuzz/toml/run.sh [seconds, default 30] [build directory]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
seconds=${1:-30}
build=${2:-$src/../build-toml-fuzz}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVIK_BUILD_FUZZ=ON -DCORVIK_BUILD_TESTS=OFF -DCORVIK_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" fuzz_toml

# Work on a copy so the seeds in the tree stay as they are.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$here"/corpus/* "$corpus"/
"$build/tests/fuzz/toml/fuzz_toml" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -dict="$here/toml.dict" -artifact_prefix="$build/" -print_final_stats=1 "$corpus"
