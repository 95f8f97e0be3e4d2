#!/usr/bin/env bash
# Prints, one per line, the CMake options that fix the build values of a build of this checkout:
# the commit (with "-dirty" when tracked files differ from it), the build time
# (2026/12/15_02:10:22_UTC), the user and the host. Values that cannot be found are left out, so
# the program's fallbacks stand in for them.
#
#   mapfile -t opts < <(bash scripts/build-info.sh BUILD_DIR); cmake ... "${opts[@]}"
#
# The build time is compiled into one small file, yet every program linking it is relinked when it
# changes; so a build directory already configured for the same clean commit keeps its time.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-}

commit=
if command -v git >/dev/null 2>&1 && commit=$(git rev-parse --short=12 HEAD 2>/dev/null); then
  [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] || commit=$commit-dirty
fi

cached() { sed -n "s/^$1:STRING=//p" "$dir/CMakeCache.txt" 2>/dev/null; }
time=
if [ -n "$commit" ] && [ "${commit%-dirty}" = "$commit" ] && [ -n "$dir" ] &&
  [ "$(cached CORVIK_GIT_COMMIT)" = "$commit" ]; then
  time=$(cached CORVIK_BUILD_TIME)
fi
[ -n "$time" ] || time=$(date -u +%Y/%m/%d_%H:%M:%S_UTC)

user=${USER:-$(id -un 2>/dev/null || true)}
host=$(hostname 2>/dev/null || true)

[ -z "$commit" ] || echo "-DCORVIK_GIT_COMMIT=$commit"
echo "-DCORVIK_BUILD_TIME=$time"
[ -z "$user" ] || echo "-DCORVIK_BUILT_BY=$user"
[ -z "$host" ] || echo "-DCORVIK_BUILT_ON=$host"
