# Precompiled headers: the standard library, nlohmann/json and fmt for every
# package, and GoogleTest on top for the tests. Each set is compiled once, by
# a carrier target, and reused by the others (REUSE_FROM), which works because
# every file is built with the same options (see -pthread and FMT_SHARED at
# the top). A file whose options differ from the carrier's does not build
# (-Winvalid-pch under -Werror) rather than silently falling back.
# A precompiled header differs from one build folder to the next, so with a
# cache shared between checkouts (ccache's base_dir set) the files that use it
# would only ever hit their own folder's entries. There the header is left out
# unless asked for; a build with a cache of its own (a clean clone in CI) or
# none at all (CCACHE_DISABLE set) takes it.
set(_kelm_pch_default ON)
if(CCACHE_PROGRAM AND "$ENV{CCACHE_DISABLE}" STREQUAL "")
  execute_process(COMMAND ${CCACHE_PROGRAM} --get-config base_dir
    OUTPUT_VARIABLE _kelm_ccache_base OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _kelm_ccache_base STREQUAL "")
    set(_kelm_pch_default OFF)
  endif()
endif()
option(KELM_PCH "Precompile the heavy headers once for all packages" ${_kelm_pch_default})

set(KELM_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <optional>
  <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

# In the sanitizer build every file is compiled unoptimised, so each kept its
# own copy of the JSON parser, lexer and serializer; with the precompiled
# header those classes are declared compiled elsewhere and built once, in a
# library every target links.
include(CMakeDependentOption)
cmake_dependent_option(KELM_JSON_ONCE "Compile the JSON classes once for the whole sanitizer build" ON
                       "KELM_PCH;KELM_SANITIZE" OFF)
if(KELM_JSON_ONCE)
  list(APPEND KELM_PCH_HEADERS "${PROJECT_SOURCE_DIR}/cmake/json_extern.hpp")
endif()

if(KELM_PCH)
  add_library(kelm_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kelm_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(kelm_pch PRIVATE ${KELM_PCH_HEADERS})
  if(KELM_BUILD_TESTS)
    add_library(kelm_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(kelm_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
    target_precompile_headers(kelm_pch_test PRIVATE ${KELM_PCH_HEADERS} <gtest/gtest.h>)
  endif()
  # ccache keeps the files that use a precompiled header only when told that
  # the header's macros and times may be trusted.
  if(CCACHE_PROGRAM)
    set(_kelm_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_kelm_launcher})
  endif()
endif()

if(KELM_JSON_ONCE)
  add_library(kelm_json_instances ${KELM_LIBRARY_TYPE} ${PROJECT_SOURCE_DIR}/cmake/json_instances.cpp)
  target_link_libraries(kelm_json_instances PUBLIC nlohmann_json::nlohmann_json)
  target_precompile_headers(kelm_json_instances REUSE_FROM kelm_pch)
  link_libraries(kelm_json_instances)
endif()

# kelm_use_pch(<target> [TEST]) gives the target the packages' (or the tests')
# precompiled header.
function(kelm_use_pch target)
  if(NOT KELM_PCH)
    return()
  endif()
  if("TEST" IN_LIST ARGN)
    target_precompile_headers(${target} REUSE_FROM kelm_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM kelm_pch)
  endif()
endfunction()
