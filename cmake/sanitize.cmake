# CORVIK_SANITIZE builds everything with the given sanitizers: "address,undefined" or "thread".
# Such a build is for running tests only, so it leaves the benchmarks out.
set(CORVIK_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread (empty: none)")
set_property(CACHE CORVIK_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")

if(CORVIK_SANITIZE)
  if(NOT CORVIK_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "CORVIK_SANITIZE: unknown value \"${CORVIK_SANITIZE}\" "
                        "(address,undefined or thread)")
  endif()
  set(CORVIK_BUILD_BENCH OFF)  # shadows the cache entry for this configuration only
  # Undefined behaviour fails the test instead of printing a note and going on.
  add_compile_options(-fsanitize=${CORVIK_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CORVIK_SANITIZE})
  # Line tables are all a sanitizer report needs, and -O1 is the level the sanitizers are made for;
  # full debug information and -O2 only slow the build. A build that compiles far more than it
  # runs may choose -O0 (CORVIK_SANITIZE_OPT).
  set(CORVIK_SANITIZE_OPT "-O1" CACHE STRING "Optimisation level of a sanitizer build")
  add_compile_options(${CORVIK_SANITIZE_OPT} -g1)
  # GCC's flow analysis sees the instrumented code and warns of uninitialised members inside the
  # standard library (std::regex, std::function) that the plain build does not warn about.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # The instrumented code runs several times slower: tests' waits (tests/support/wait.h) stretch
  # their limits by this factor.
  if(CORVIK_SANITIZE STREQUAL "thread")
    add_compile_definitions(CORVIK_WAIT_SCALE=6)
  else()
    add_compile_definitions(CORVIK_WAIT_SCALE=3)
  endif()
  if(CORVIK_SANITIZE STREQUAL "thread")
    # Boost.Asio adds a standalone fence around each handler call, which ThreadSanitizer cannot
    # model (GCC refuses it under -Werror=tsan). The handler queues are guarded by mutexes, which
    # ThreadSanitizer does see, so the build leaves the fences out.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()
