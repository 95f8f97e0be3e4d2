#!/usr/bin/env bash
# Builds the Python client wheel from clients/python into assets/pythonclient_assets/dist/.
# The build is reproducible: the same sources give the same bytes, so the committed wheel can be
# checked against a fresh build.
#
#   build-pyclient.sh              rebuild the embedded wheel
#   build-pyclient.sh --out DIR    write the wheel into DIR instead
#   build-pyclient.sh --check      fail when the embedded wheel differs from a fresh build
#   build-pyclient.sh --stage DIR  only prepare the importable source tree in DIR (for the checks)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SRC=$ROOT/clients/python
PY=/usr/bin/python3
EMBEDDED_DIR=$ROOT/assets/pythonclient_assets/dist
# The wheel's entry times: 2020-01-09 15:13:41 UTC.
export SOURCE_DATE_EPOCH=1578582821

mode=build
out=$EMBEDDED_DIR
case "${1:-}" in
  "") ;;
  --out) out=${2:?--out needs a directory} ;;
  --check) mode=check ;;
  --stage) mode=stage; out=${2:?--stage needs a directory} ;;
  *) echo "usage: $0 [--out DIR | --check | --stage DIR]" >&2; exit 2 ;;
esac

umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A content id of the sources rather than a commit: the commit that carries the wheel cannot be
# named inside it. It is git's tree id of clients/python (what `git rev-parse HEAD:clients/python`
# gives once the sources are committed), computed from the files so that no repository is needed.
source_id() {
  "$PY" - "$SRC" <<'PYTHON'
import hashlib, os, stat, sys

# What clients/python/.gitignore keeps out of the repository.
SKIP_ANYWHERE = {"__pycache__", ".pytest_cache"}
SKIP_AT_TOP = {"build", "dist"}

def tree(path, top):
    entries = []
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if name in SKIP_ANYWHERE or (top and name in SKIP_AT_TOP) or name.endswith(".egg-info"):
            continue
        if os.path.isdir(full):
            sub = tree(full, False)
            if sub is not None:
                entries.append((name + "/", b"40000 " + name.encode() + b"\0" + sub))
        else:
            with open(full, "rb") as f:
                data = f.read()
            blob = hashlib.sha1(b"blob %d\0" % len(data) + data).digest()
            mode = b"100755" if os.stat(full).st_mode & stat.S_IXUSR else b"100644"
            entries.append((name, mode + b" " + name.encode() + b"\0" + blob))
    if not entries:
        return None
    body = b"".join(e for _, e in sorted(entries))
    return hashlib.sha1(b"tree %d\0" % len(body) + body).digest()

print(tree(sys.argv[1], True).hex())
PYTHON
}

# Sources into a clean tree, the protocol-buffer modules and the build information beside them.
stage() {
  local dir=$1
  mkdir -p "$dir"
  tar -C "$SRC" --exclude=__pycache__ --exclude='*.egg-info' --exclude=./build --exclude=./dist \
    --exclude=.pytest_cache -cf - . | tar -C "$dir" -xf -
  protoc -I "$ROOT/_proto" --python_out="$dir/corvik/client/proto" "$ROOT"/_proto/v2/*.proto
  local version
  version=$("$PY" -c 'import sys, toml; print(toml.load(sys.argv[1])["project"]["version"])' \
    "$SRC/pyproject.toml")
  cat >"$dir/corvik/client/BUILD_INFO.txt" <<INFO
build_time=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
git_commit=$(source_id)
built_by=corvik
built_on=reproducible
build_number=1
version=$version
INFO
}

build_wheel() {
  local into=$1 tree=$work/tree
  stage "$tree"
  find "$tree" -type d -exec chmod 0755 {} +
  find "$tree" -type f -exec chmod 0644 {} +
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  (cd "$tree" && "$PY" -m build --no-isolation --wheel --outdir "$work/out" . >"$work/build.log" 2>&1) ||
    { cat "$work/build.log" >&2; exit 1; }
  mkdir -p "$into"
  cp "$work"/out/*.whl "$into"/
}

case $mode in
  stage)
    rm -rf "$out"
    stage "$out"
    ;;
  build)
    build_wheel "$out"
    ls -l "$out"/*.whl
    ;;
  check)
    build_wheel "$work/fresh"
    status=0
    for fresh in "$work"/fresh/*.whl; do
      name=$(basename "$fresh")
      if ! cmp -s "$fresh" "$EMBEDDED_DIR/$name"; then
        echo "assets/pythonclient_assets/dist/$name differs from a fresh build of clients/python;" \
          "run scripts/build-pyclient.sh and commit the result" >&2
        status=1
      fi
    done
    for embedded in "$EMBEDDED_DIR"/*; do
      [ -e "$work/fresh/$(basename "$embedded")" ] ||
        { echo "assets/pythonclient_assets/dist/$(basename "$embedded") is not built from the sources" >&2; status=1; }
    done
    exit $status
    ;;
esac
