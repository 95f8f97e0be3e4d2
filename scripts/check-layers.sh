#!/usr/bin/env bash
# Checks the layering of the source tree; prints each finding and exits 1 when there is any.
#  1. The infrastructure libraries (serving loop, Redis client and pool, database layer, program
#     runner, twirp/, work/) never include the settings store and never depend on its library:
#     the wiring reads the settings and hands them option structs.
#  2. The store's untyped layer (internal/corvik_config/store.h) is used only by the settings
#     library and its tests; and no other unit or integration test includes the settings store
#     at all: tests hand libraries option structs instead of writing global settings. (Process
#     tests drive whole programs, whose entries read settings as main.cpp does.)
#  3. A library includes headers only of itself and of the libraries it declares in its CMake
#     DEPS, directly or through them. A declared project library that none of its files includes,
#     directly or through another used library, is only warned about: an interface may name a
#     type of it by a forward declaration.
#  4. Only the TOML entry (internal/corvik_config/toml_text.*) includes the TOML library and calls
#     its parser or writer: it bounds the depth of what is read and written, so every TOML text of
#     the tree, tests included, goes through it.
# Libraries are the directories of CORVIK_LIBRARY_DIRS in the top CMakeLists.txt, each with the
# corvik_library()/add_library() calls of its CMakeLists.txt and *.cmake files. A header belongs
# to the library of the nearest enclosing library directory (or of OWNER_OVERRIDES).
# Usage: check-layers.sh [source root]   (default: the tree the script lives in)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

NO_SETTINGS_DIRS=(internal/corvik_server internal/cache internal/db internal/utils twirp work)
SETTINGS_LIB=corvik_config
STORE_HEADER=internal/corvik_config/store.h
TOML_ENTRY=internal/corvik_config/toml_text
# Directories whose files another library than the parent directory's builds.
OWNER_OVERRIDES=(_proto/v2=corvik_rpc _proto/v_internal=corvik_rpc)

failed=0
finding() {
  echo "check-layers: $*"
  failed=1
}

# --- the libraries and their declared dependencies ------------------------------------------

mapfile -t LIB_DIRS < <(awk '/^set\(CORVIK_LIBRARY_DIRS/ {on = 1; next} on && /\)/ {exit}
                             on {for (i = 1; i <= NF; i++) print $i}' CMakeLists.txt)
if [ "${#LIB_DIRS[@]}" -eq 0 ]; then
  echo "check-layers: no CORVIK_LIBRARY_DIRS in CMakeLists.txt"
  exit 1
fi

declare -A DIR_LIB=()   # directory -> library built from its files
declare -A LIB_DIR=()   # library -> directory whose CMake files declare it
declare -A DEPS=()      # library -> project and external targets it links, blank-separated

# Prints "<call> <args...>" for every call of corvik_library, add_library and
# target_link_libraries in the given CMake files, each on one line whatever its line breaks.
cmake_calls() {
  awk '{ sub(/#.*/, ""); text = text " " $0 }
       END {
         while (match(text, /(corvik_library|add_library|target_link_libraries)\([^)]*\)/)) {
           call = substr(text, RSTART, RLENGTH)
           text = substr(text, RSTART + RLENGTH)
           gsub(/[()]/, " ", call)
           print call
         }
       }' "$@"
}

for dir in "${LIB_DIRS[@]}"; do
  files=("$dir/CMakeLists.txt")
  for extra in "$dir"/*.cmake; do [ -f "$extra" ] && files+=("$extra"); done
  first=""
  while read -r call name rest; do
    case "$call" in
      corvik_library)
        deps=$(echo "$rest" | awk '{on = 0; for (i = 1; i <= NF; i++) {
                                      if ($i == "DEPS") {on = 1; continue}
                                      if ($i == "SOURCES") {on = 0; continue}
                                      if (on) printf "%s ", $i}}')
        DEPS[$name]="${DEPS[$name]:-}$deps"
        LIB_DIR[$name]=$dir
        [ -z "$first" ] && first=$name
        ;;
      add_library)
        DEPS[$name]="${DEPS[$name]:-}"
        LIB_DIR[$name]=$dir
        [ -z "$first" ] && first=$name
        ;;
      target_link_libraries)
        DEPS[$name]="${DEPS[$name]:-}$(echo "$rest" | sed -E 's/\b(PUBLIC|PRIVATE|INTERFACE)\b//g') "
        ;;
    esac
  done < <(cmake_calls "${files[@]}")
  if [ -z "$first" ]; then
    finding "$dir is listed in CORVIK_LIBRARY_DIRS but declares no library"
    continue
  fi
  DIR_LIB[$dir]=$first
done
for entry in "${OWNER_OVERRIDES[@]}"; do
  dir=${entry%%=*}
  lib=${entry#*=}
  [ -d "$dir" ] && [ -n "${LIB_DIR[$lib]+x}" ] && DIR_LIB[$dir]=$lib
done

# The project libraries a library reaches through its declared dependencies, itself included.
declare -A REACH=()
reach_of() {
  local lib=$1
  if [ -n "${REACH[$lib]+x}" ]; then return; fi
  REACH[$lib]=" $lib "
  local dep
  for dep in ${DEPS[$lib]:-}; do
    [ -n "${LIB_DIR[$dep]+x}" ] || continue
    reach_of "$dep"
    REACH[$lib]="${REACH[$lib]}${REACH[$dep]}"
  done
}
for lib in "${!LIB_DIR[@]}"; do reach_of "$lib"; done

# The library a source-root path belongs to: that of its nearest library directory, into OWNER
# (empty when none). Headers generated from _proto/<path>.proto belong to the message library
# (.pb.h) or to the RPC surface (.twirp.h). Plain string operations: the check runs it for every
# include of the tree, and a subshell each would make it the slowest step of the test command.
owner_of() {
  OWNER=""
  case "$1" in
    *.pb.h) OWNER=corvik_proto; return ;;
    *.twirp.h) OWNER=corvik_rpc; return ;;
  esac
  local d=$1
  while [[ "$d" == */* ]]; do
    d=${d%/*}
    if [ -n "${DIR_LIB[$d]+x}" ]; then
      OWNER=${DIR_LIB[$d]}
      return
    fi
  done
}

# --- 1. no settings store below the wiring ---------------------------------------------------

for dir in "${NO_SETTINGS_DIRS[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r hit; do
    [ -n "$hit" ] && finding "$hit: $dir must not include the settings store"
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"internal/corvik_config/' \
             --include='*.h' --include='*.cpp' "$dir" || true)
done
for dir in "${!DIR_LIB[@]}"; do
  lib=${DIR_LIB[$dir]}
  for banned in "${NO_SETTINGS_DIRS[@]}"; do
    case "$dir/" in
      "$banned"/*)
        if [[ "${REACH[$lib]}" == *" $SETTINGS_LIB "* ]]; then
          finding "$lib ($dir) depends on $SETTINGS_LIB; pass it an option struct built in the wiring"
        fi
        ;;
    esac
  done
done

# --- 2. the untyped store layer stays inside the settings library ----------------------------

while IFS= read -r hit; do
  [ -n "$hit" ] && finding "$hit: only the settings library and its tests use $STORE_HEADER"
done < <(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$STORE_HEADER\"" \
           --include='*.h' --include='*.cpp' . --exclude-dir=build\* --exclude-dir=.git |
           grep -vE '^\./(internal/corvik_config|tests/unit/corvik_config)/' || true)

# The cloud settings accessors (aws_vars, azure_vars) exist to read the settings store, so their
# test is the one that writes settings. The TOML entry (rule 4) holds no settings.
while IFS= read -r hit; do
  [ -n "$hit" ] && finding "$hit: tests give a library its options instead of writing settings"
done < <( ([ -d tests ] && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"internal/corvik_config/' \
             --include='*.h' --include='*.cpp' tests) |
           grep -vE "^tests/(unit/corvik_config|process)/|^tests/unit/providers/cloud_test.cpp:|\"$TOML_ENTRY\.h\"" ||
             true)

# --- 3. includes match the declared dependencies ---------------------------------------------

# The project includes of every library's files, read by one grep: a subshell per file or
# include would make this check the slowest step of the test command.
LIB_FILES=()
for dir in "${!DIR_LIB[@]}"; do
  for file in "$dir"/*.h "$dir"/*.cpp; do
    [ -f "$file" ] && LIB_FILES+=("$file")
  done
done
declare -A USED=()  # "<library> <owner>" -> 1 for each library whose files include the owner's
include_re='^([^:]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
while IFS= read -r line; do
  [[ "$line" =~ $include_re ]] || continue
  file=${BASH_REMATCH[1]}
  header=${BASH_REMATCH[2]}
  # Only project headers: a path in the tree, or one generated from a .proto file.
  if [ ! -f "$header" ]; then
    [[ "$header" =~ ^(.*)\.(pb|twirp)\.h$ ]] && [ -f "_proto/${BASH_REMATCH[1]}.proto" ] || continue
  fi
  lib=${DIR_LIB[${file%/*}]}
  owner_of "$header"
  if [ -z "$OWNER" ]; then
    finding "$file includes $header, which belongs to no library"
  else
    if [[ "${REACH[$lib]}" != *" $OWNER "* ]]; then
      finding "$file includes $header of $OWNER, which $lib does not declare (${LIB_DIR[$lib]})"
    fi
    USED["$lib $OWNER"]=1
  fi
done < <([ "${#LIB_FILES[@]}" -eq 0 ] ||
           grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${LIB_FILES[@]}" || true)

for dir in "${!DIR_LIB[@]}"; do
  lib=${DIR_LIB[$dir]}
  # Only the directory that declares the library holds every one of its files.
  if [ "${LIB_DIR[$lib]}" = "$dir" ] && ! printf '%s\n' "${OWNER_OVERRIDES[@]}" | grep -q "=$lib\$"; then
    for dep in ${DEPS[$lib]:-}; do
      [ -n "${LIB_DIR[$dep]+x}" ] || continue
      [ -n "${USED["$lib $dep"]+x}" ] && continue
      # Also kept when a library it uses reaches it: that library's headers may bring it in.
      needed=0
      for key in "${!USED[@]}"; do
        [ "${key%% *}" = "$lib" ] || continue
        u=${key#* }
        if [ "$u" != "$lib" ] && [[ "${REACH[$u]}" == *" $dep "* ]]; then needed=1; fi
      done
      [ "$needed" = 1 ] && continue
      echo "check-layers: warning: $lib ($dir) declares $dep but includes none of its headers"
    done
  fi
done

# --- 4. one way into the TOML library ---------------------------------------------------------

while IFS= read -r hit; do
  [ -n "$hit" ] && finding "$hit: only $TOML_ENTRY.* uses the TOML library; read and write TOML through it"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]toml\+\+/|\btoml::(parse|parse_file)[[:space:]]*\(|"_toml\b|\btoml_formatter\b' \
           --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' . \
           --exclude-dir=build\* --exclude-dir=.git --exclude-dir=node_modules |
           grep -vE "^\./$TOML_ENTRY\.(h|cpp):" || true)

if [ "$failed" -ne 0 ]; then
  echo "check-layers: failed"
  exit 1
fi
echo "check-layers: ok"
