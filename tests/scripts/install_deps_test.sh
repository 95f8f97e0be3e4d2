#!/usr/bin/env bash
# What scripts/install-deps.sh asks apt-get for, with dpkg-query and apt-get standing in and a PATH
# without this machine's npm: Debian's npm only where the npm command is missing once the packages
# are there (Debian 12's nodejs has none; a Node.js from elsewhere brings its own, which Debian's
# would conflict with), and nothing at all when everything is there.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# The tools the script and the stand-ins use, and nothing else.
for tool in grep chmod cut tr; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done

# dpkg-query -W -f='${Package}=${Status}\n' <package>...: installed unless listed in
# $work/missing, which it reports as dpkg does a known package that is not installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
shift 2
missing=" $(tr '\n' ' ' <"$STUB_DIR/missing" 2>/dev/null) "
for pkg in "$@"; do
  if [[ $missing == *" $pkg "* ]]; then echo "$pkg=unknown ok not-installed"
  else echo "$pkg=install ok installed"; fi
done
STUB
# apt-get: records what it was asked; an install leaves every package installed, and brings the
# npm command when asked for npm, or for nodejs where that Node.js comes with npm.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/bash
case " $* " in
  *" update "*) echo update >>"$STUB_DIR/calls" ;;
  *" install "*)
    if [[ " $* " == *" npm "* ]]; then echo install-npm >>"$STUB_DIR/calls"
    else echo install-packages >>"$STUB_DIR/calls"; fi
    : >"$STUB_DIR/missing"
    if [[ " $* " == *" npm "* && $APT_HAS_NPM = yes ]] ||
       [[ " $* " == *" nodejs "* && $NODEJS_BRINGS_NPM = yes ]]; then
      printf '#!/bin/sh\n' >"$STUB_DIR/bin/npm"
      chmod +x "$STUB_DIR/bin/npm"
    fi ;;
esac
STUB
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"

failures=0
# check <case> <missing packages> <npm there before> <nodejs brings npm> <expected exit> <calls...>
check() {
  local name=$1 missing=$2 npm_before=$3 brings=$4 want_rc=$5 rc=0
  shift 5
  rm -f "$work/calls" "$work/bin/npm"
  # shellcheck disable=SC2086  # one package a line
  printf '%s\n' $missing >"$work/missing"
  if [ "$npm_before" = yes ]; then printf '#!/bin/sh\n' >"$work/bin/npm"; chmod +x "$work/bin/npm"; fi
  STUB_DIR=$work NODEJS_BRINGS_NPM=$brings APT_HAS_NPM=${APT_HAS_NPM:-yes} PATH=$work/bin \
    "$BASH" "$script" >"$work/out" 2>&1 || rc=$?
  local got want
  got=$(paste -sd' ' "$work/calls" 2>/dev/null || true)
  want="$*"
  if [ "$got" != "$want" ] || [ "$rc" != "$want_rc" ]; then
    echo "FAIL $name: apt-get calls '$got' (exit $rc), expected '$want' (exit $want_rc)"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "everything there" "" yes no 0
check "Debian's nodejs installed before, without npm" "" no no 0 update install-npm
check "a fresh machine: Debian's nodejs" "nodejs chromium" no no 0 update install-packages install-npm
check "a fresh machine with a Node.js that brings npm" "nodejs chromium" no yes 0 update install-packages
check "npm there, other packages missing" "chromium" yes no 0 update install-packages
APT_HAS_NPM=no check "npm still missing after the install" "" no no 1 update install-npm

[ "$failures" = 0 ]
