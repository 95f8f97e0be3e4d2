#!/usr/bin/env bash
# Runs scripts/check-layers.sh on small source trees: a clean one passes, and each change of the
# table below fails with the finding it names.
# Usage: check_layers_test.sh <path of check-layers.sh>
set -uo pipefail
CHECK=$(realpath "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

put() {  # put <file> <text>
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" >"$1"
}

# A tree shaped like the project's: the settings library, a logger, the Redis layer (which must
# not see the settings), the database layer above it, a helper library that reads settings, and
# an application library.
clean_tree() {
  rm -rf "$WORK/tree"
  mkdir -p "$WORK/tree"
  cd "$WORK/tree" || exit 1
  put CMakeLists.txt 'set(CORVIK_LIBRARY_DIRS
  internal/corvik_config
  internal/logs
  internal/cache
  internal/db
  internal/helpers
  _proto
  app
)'
  put internal/logs/CMakeLists.txt 'corvik_library(corvik_logs DEPS fmt::fmt)'
  put internal/logs/log.h '#pragma once'
  put internal/corvik_config/CMakeLists.txt 'corvik_library(corvik_config DEPS corvik_logs)'
  put internal/corvik_config/settings.h '#include "internal/logs/log.h"'
  put internal/corvik_config/store.h '#pragma once'
  # The TOML entry, and a test that reads TOML through it.
  put internal/corvik_config/toml_text.h '#include <toml++/toml.h>'
  put internal/corvik_config/toml_text.cpp '#include "internal/corvik_config/toml_text.h"
  return toml::parse(text);
  out << toml::toml_formatter(doc, kFlags);'
  put tests/integration/product/config_test.cpp '#include "internal/corvik_config/toml_text.h"'
  # Spread over lines, with SOURCES and an outside target among the arguments.
  put internal/cache/CMakeLists.txt 'corvik_library(corvik_cache  # the pool
  SOURCES pool.cpp
  DEPS corvik_logs
       Boost::headers)'
  put internal/cache/pool.h '#include <string>'
  put internal/cache/pool.cpp '#include "internal/cache/pool.h"
#include "internal/logs/log.h"
#include "generated/not_in_the_tree.pb.h"'
  put internal/db/CMakeLists.txt 'corvik_library(corvik_db DEPS corvik_cache)'
  put internal/db/db.h '#pragma once'
  put internal/db/db.cpp '  #  include "internal/logs/log.h"  // reached through corvik_cache'
  put internal/helpers/CMakeLists.txt 'add_library(corvik_helpers INTERFACE)
target_link_libraries(corvik_helpers INTERFACE corvik_config)'
  put internal/helpers/helpers.h '#include "internal/corvik_config/settings.h"'
  put app/CMakeLists.txt 'corvik_library(corvik_app DEPS corvik_db corvik_helpers)'
  put app/app.cpp '#include "internal/helpers/helpers.h"
#include "internal/db/db.h"
#include "internal/corvik_config/settings.h"'
  put _proto/CMakeLists.txt 'corvik_library(corvik_proto DEPS protobuf::libprotobuf)'
  put _proto/v2/shapes.proto 'syntax = "proto3";'
  put wiring.h '#pragma once'
  put tests/unit/corvik_config/settings_test.cpp '#include "internal/corvik_config/store.h"'
  put tests/process/server/fixture_main.cpp '#include "internal/corvik_config/settings.h"'
}

# name | change made to the clean tree | texts the output must contain, separated by ";;"
CASES=(
  'clean tree passes||check-layers: ok'
  'Redis layer includes the settings|echo "#include \"internal/corvik_config/settings.h\"" >>internal/cache/pool.cpp|internal/cache must not include the settings store'
  'Redis layer declares the settings|sed -i "s/DEPS corvik_logs/DEPS corvik_logs corvik_config/" internal/cache/CMakeLists.txt|corvik_cache (internal/cache) depends on corvik_config'
  'database layer reaches the settings through a helper|sed -i "s/DEPS corvik_cache/DEPS corvik_cache corvik_helpers/" internal/db/CMakeLists.txt|corvik_db (internal/db) depends on corvik_config'
  'undeclared library|echo "#include \"internal/db/db.h\"" >>internal/helpers/helpers.h|internal/helpers/helpers.h includes internal/db/db.h of corvik_db, which corvik_helpers does not declare'
  'undeclared even transitively|echo "#include \"internal/helpers/helpers.h\"" >>internal/cache/pool.h|of corvik_helpers, which corvik_cache does not declare'
  'header outside every library|echo "#include \"wiring.h\"" >>app/app.cpp|app/app.cpp includes wiring.h, which belongs to no library'
  'untyped store outside the settings library|echo "#include \"internal/corvik_config/store.h\"" >>app/app.cpp|app/app.cpp:4:#include "internal/corvik_config/store.h": only the settings library'
  'test writing settings|put tests/unit/cache/pool_test.cpp "#include \"internal/corvik_config/settings.h\""|tests/unit/cache/pool_test.cpp:1:#include "internal/corvik_config/settings.h": tests give a library its options'
  'listed directory without a library|echo "# nothing" >internal/helpers/CMakeLists.txt|internal/helpers is listed in CORVIK_LIBRARY_DIRS but declares no library'
  'every finding is reported, not just the first|echo "#include \"wiring.h\"" >>app/app.cpp && echo "#include \"internal/db/db.h\"" >>internal/helpers/helpers.h|app/app.cpp includes wiring.h;;which corvik_helpers does not declare;;check-layers: failed'
  'generated message header of an undeclared library|echo "#include \"v2/shapes.pb.h\"" >>app/app.cpp|app/app.cpp includes v2/shapes.pb.h of corvik_proto, which corvik_app does not declare'
  'second caller of the TOML parser|echo "  auto doc = toml::parse(text);" >>app/app.cpp|./app/app.cpp:4:  auto doc = toml::parse(text);: only internal/corvik_config/toml_text.* uses the TOML library'
  'TOML library included by a test|put tests/unit/cache/pool_test.cpp "#include <toml++/toml.h>"|./tests/unit/cache/pool_test.cpp:1:#include <toml++/toml.h>: only internal/corvik_config/toml_text.*'
  'TOML written past the entry|echo "  out << toml::toml_formatter(doc);" >>internal/cache/pool.cpp|./internal/cache/pool.cpp:4:  out << toml::toml_formatter(doc);: only internal/corvik_config/toml_text.*'
  'declared but unused is only a warning|sed -i "s/DEPS corvik_db corvik_helpers/DEPS corvik_db corvik_helpers corvik_logs/" app/CMakeLists.txt && sed -i "/db.h/d" app/app.cpp|warning: corvik_app (app) declares corvik_db but includes none'
)

for entry in "${CASES[@]}"; do
  IFS='|' read -r name change want <<<"$entry"
  clean_tree
  [ -n "$change" ] && eval "$change"
  out=$(bash "$CHECK" "$WORK/tree" 2>&1)
  status=$?
  expect_status=1
  case "$name" in "clean tree passes" | "declared but unused"*) expect_status=0 ;; esac
  missing=""
  IFS=';' read -ra wants <<<"${want//;;/;}"
  for w in "${wants[@]}"; do
    if [[ "$out" != *"$w"* ]]; then missing="$w"; fi
  done
  if [ "$status" -ne "$expect_status" ] || [ -n "$missing" ]; then
    echo "FAILED: $name (exit $status, expected $expect_status; wanted: $want)"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
done

[ "$failures" -eq 0 ]
