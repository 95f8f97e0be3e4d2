# Project-wide helpers. One static library per source directory; tests mirror the tree.

# Warnings stop the build where the code is checked (the test command, CI). scripts/run.sh turns
# that off: another compiler release may warn of code the checked one passes, and a user's run
# should show that, not stop on it.
option(CORVIK_WERROR "Treat compiler warnings as errors" ON)
set(CORVIK_WARNINGS -Wall -Wextra)
if(CORVIK_WERROR)
  list(APPEND CORVIK_WARNINGS -Werror)
endif()
list(APPEND CORVIK_WARNINGS -Wno-missing-field-initializers)

# Log callers and assertion texts name files relative to the source root.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

# corvik_library(<target> [SOURCES ...] [DEPS ...])
# Without SOURCES every *.cpp of the current directory is compiled. Headers are included by their
# path from the source root ("internal/corvik_logs/log.h").
function(corvik_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${CORVIK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  corvik_compile_fast(${name})
endfunction()

# corvik_test(<kind> <area> DEPS ...)
# Builds tests/<kind>/<area>/*_test.cpp into the executable <kind>_<area>, registered with CTest under
# the label <kind>_<area>: `ctest -L '^unit_'` runs one kind, `-L '^unit_cache$'` one executable.
# Integration and process tests read the servers' addresses from the environment that
# scripts/test.sh exports (CORVIK_TEST_PG_*, CORVIK_TEST_REDIS_*).
function(corvik_test kind area)
  cmake_parse_arguments(A "" "TIMEOUT;COST" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A directory whose tests are still being written builds an empty runner.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/empty_test.cpp)
    if(NOT EXISTS ${srcs})
      file(WRITE ${srcs} "")
    endif()
  endif()
  set(exe ${kind}_${area})
  add_executable(${exe} ${srcs})
  target_compile_options(${exe} PRIVATE ${CORVIK_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${A_DEPS} test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    CORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CORVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  corvik_compile_fast(${exe} TEST)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # A clean build has no timings of earlier runs, so ctest would start the tests in their order
  # and the slowest could come last: a cost has ctest start them first. Process tests are the
  # longest chain; COST <n> marks other executables of slow tests. (Not the job scenarios: all of
  # them at once at the start overload a two-core machine past their waits.)
  set(cost "")
  if(A_COST)
    set(cost COST ${A_COST})
  elseif(kind STREQUAL "process")
    set(cost COST 1000)
  endif()
  # Listing a runner's tests is no timed behaviour: on a busy machine, a sanitizer runner can take
  # longer than the default five seconds to start, which failed the whole ctest run; the limit
  # catches only a runner that hangs.
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${exe} TIMEOUT ${A_TIMEOUT} ${cost})
endfunction()

# corvik_benchmark(<name> DEPS ...): bench/<name>.cpp into the executable bench_<name>.
function(corvik_benchmark name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(bench_${name} PRIVATE ${CORVIK_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  corvik_compile_fast(bench_${name})
endfunction()
