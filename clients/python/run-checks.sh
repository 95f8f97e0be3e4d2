#!/usr/bin/env bash
# Runs the package's checks with Debian's Python (python3-pytest, python3-protobuf, python3-toml).
#
#   run-checks.sh sources DIR   against the sources, staged in DIR
#   run-checks.sh wheel DIR     against the embedded wheel, installed into a fresh virtual
#                               environment in DIR that sees only the system's packages
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PY=/usr/bin/python3
mode=${1:?mode: sources or wheel}
dir=${2:?working directory}

case $mode in
  sources)
    "$ROOT/scripts/build-pyclient.sh" --stage "$dir"
    cd "$dir"
    exec env PYTHONPATH="$dir" PYTHONDONTWRITEBYTECODE=1 \
      "$PY" -m pytest -q -p no:cacheprovider corvik_tests
    ;;
  wheel)
    rm -rf "$dir"
    "$PY" -m venv --system-site-packages "$dir"
    "$dir/bin/python" -m pip install -q --no-index --disable-pip-version-check \
      "$ROOT"/assets/pythonclient_assets/dist/corvik_client-*.whl
    # From an empty directory, so nothing but the installed package can be imported.
    mkdir -p "$dir/run"
    cd "$dir/run"
    exec "$dir/bin/python" -m pytest -q -p no:cacheprovider --pyargs corvik_tests
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
