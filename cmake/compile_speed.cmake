# Compile time: most of it goes into parsing the same third-party headers in every source file.
# Two precompiled headers (clang only, below), built once per build directory and reused by every
# target of their kind (the library one by libraries and programs, the test one, which adds
# GoogleTest, by the test executables), and unity builds, which compile a target's sources in
# batches of a few.
#
# A source that does not build in a batch (two files of a target with the same name in an anonymous
# namespace, a `using` that changes another file's lookup) is compiled on its own by one line in
# CORVIK_NO_UNITY below; a whole target by one in CORVIK_NO_UNITY_TARGETS.
# A precompiled header that a target cannot use (other definitions of a macro it reads) is skipped
# by the compiler, which then reads the headers themselves: slower, never wrong.

# GCC reads its precompiled headers whole into every compilation: with them the programs took twice
# as long to build (237 s against 115 s on eight cores, most of the difference in page faults), so
# only clang, which reads what a file uses, gets them by default.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(corvik_pch_default ON)
else()
  set(corvik_pch_default OFF)
endif()
option(CORVIK_PCH "Reuse precompiled third-party headers across targets" ${corvik_pch_default})
option(CORVIK_UNITY_BUILD "Compile each target's sources in batches" ON)
set(CORVIK_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")

# Paths from the source root.
set(CORVIK_NO_UNITY
  internal/auth/directory/ldap_directory.cpp  # search(), connect(), kAuthorizationType
  internal/auth/sso/cognito_login.cpp  # readText()
  internal/bg/provisioning_jobs.cpp  # notConfigured()
  internal/corvik_logs/filter.cpp  # escaped()
  internal/corvik_server/server.cpp  # errorText()
  internal/corvik_server/handlers/plain_handlers.cpp  # emptyAnswer()
  internal/db/dao/zul_models.cpp  # fillCommon()
  internal/providers/terraform/templates.cpp  # trim()
  internal/validations/system.cpp  # fieldError()
  tests/integration/dao/user_test.cpp  # texts()
  tests/integration/services/validations_test.cpp  # describe()
  tests/integration/work_client/dead_jobs_test.cpp  # kNow, fastOptions(), NoContext
  tests/unit/corvik_logs/log_test.cpp  # Sink
  tests/unit/embedded/file_set_test.cpp  # fixtureSet()
  tests/unit/twirp/server_test.cpp  # Answer
)
set(CORVIK_NO_UNITY_TARGETS
  corvik_assets  # every generated file set has its own kFiles
  # `namespace rpc = ::corvik::rpc::v2;` would change what the next file's headers mean by rpc::v2.
  corvik_services_v2
  integration_services
)

set(CORVIK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <iostream> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>
  <fmt/core.h> <fmt/format.h>
  <nlohmann/json.hpp>
  <google/protobuf/message.h> <google/protobuf/descriptor.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/repeated_field.h>
  <google/protobuf/extension_set.h> <google/protobuf/unknown_field_set.h>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>)
# Not Boost.Asio's TLS: its error category would make every program link OpenSSL.
set(CORVIK_TEST_PCH_HEADERS ${CORVIK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# The packages whose headers the precompiled headers hold. Every user of one gets their include
# paths and definitions (FMT_SHARED...), as every source of it now includes their headers, and a
# definition that differs from the header's own build would make the compiler skip it.
set(CORVIK_PCH_PACKAGES fmt::fmt nlohmann_json::nlohmann_json protobuf::libprotobuf Boost::headers)

# corvik_pch_packages(<target>): the compile-time part of CORVIK_PCH_PACKAGES (nothing to link).
function(corvik_pch_packages target)
  foreach(pkg IN LISTS CORVIK_PCH_PACKAGES)
    target_include_directories(${target} SYSTEM PRIVATE
                               $<TARGET_PROPERTY:${pkg},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE
                               $<TARGET_PROPERTY:${pkg},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

# The targets that own the precompiled headers: an empty source, the project's flags.
if(CORVIK_PCH)
  set(_pch_src ${CMAKE_BINARY_DIR}/corvik_pch.cpp)
  if(NOT EXISTS ${_pch_src})
    file(WRITE ${_pch_src} "")
  endif()
  add_library(corvik_pch STATIC ${_pch_src})
  target_compile_options(corvik_pch PRIVATE ${CORVIK_WARNINGS})
  corvik_pch_packages(corvik_pch)
  target_precompile_headers(corvik_pch PRIVATE ${CORVIK_PCH_HEADERS})
  if(CORVIK_BUILD_TESTS)
    add_library(corvik_test_pch STATIC ${_pch_src})
    target_compile_options(corvik_test_pch PRIVATE ${CORVIK_WARNINGS})
    corvik_pch_packages(corvik_test_pch)
    target_link_libraries(corvik_test_pch PRIVATE GTest::gmock)
    target_precompile_headers(corvik_test_pch PRIVATE ${CORVIK_TEST_PCH_HEADERS})
  endif()
endif()

# corvik_compile_fast(<target> [TEST]): the shared precompiled header of the target's kind and a
# unity build.
function(corvik_compile_fast target)
  cmake_parse_arguments(A "TEST" "" "" ${ARGN})
  if(CORVIK_PCH)
    corvik_pch_packages(${target})
    # GCC 12 reports out-of-bounds copies inside std::string's own code (operator+ inlined into a
    # caller) that cannot happen; the header's instantiations change what it inlines and so where
    # these false alarms appear. They stay visible as warnings.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=restrict
                                               -Wno-error=stringop-overflow)
    endif()
    if(A_TEST)
      target_precompile_headers(${target} REUSE_FROM corvik_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM corvik_pch)
    endif()
  endif()
  if(CORVIK_UNITY_BUILD AND NOT target IN_LIST CORVIK_NO_UNITY_TARGETS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${CORVIK_UNITY_BATCH_SIZE})
  endif()
  # At the end of the directory, once sources added after the call (generated code) are known.
  # (A deferred call expands its arguments when it runs: the name goes in now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvik_source_rules [[${target}]])")
endfunction()

# The unity exceptions above, and generated message classes on their own: each protobuf
# source has file-local tables of the same names (schemas, file_default_instances).
function(_corvik_source_rules target)
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST CORVIK_NO_UNITY OR src MATCHES "\\.pb\\.cc$")
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Linking: the test executables are many and large (the sanitizer builds above all), and lld links
# them several times faster than the default linker. Without lld the default one is used.
option(CORVIK_LLD "Link with lld when the compiler can" ON)
if(CORVIK_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld CORVIK_HAS_LLD)
  if(CORVIK_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
