# Helpers for the desktop's packages, one CMake library per folder.

# The folder under desktop/ that the calling CMakeLists sits in, as a name:
# desktop/ui/platform gives "ui_platform", and its top folder "ui".
function(desktop_folder out_name out_top)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/desktop ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(${out_name} ${name} PARENT_SCOPE)
  set(${out_top} ${top} PARENT_SCOPE)
endfunction()

# desktop_package(SOURCES ... DEPS ...) makes the library desktop_<folder>
# (desktop_ui_platform for desktop/ui/platform). A view's package is also
# listed in the global property DESKTOP_VIEW_PACKAGES, which the program's
# wiring links.
function(desktop_package)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  desktop_folder(name top)
  add_library(desktop_${name} ${KELM_LIBRARY_TYPE} ${P_SOURCES})
  target_include_directories(desktop_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(desktop_${name} PUBLIC ${P_DEPS})
  kelm_use_pch(desktop_${name})
  kelm_unity(desktop_${name} ${P_SOURCES})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/desktop ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^app/views/[^/]+$")
    set_property(GLOBAL APPEND PROPERTY DESKTOP_VIEW_PACKAGES desktop_${name})
  endif()
endfunction()

# desktop_seams(SOURCES ... DEPS ...) makes desktop_<folder>_seams, a library of
# the folder's test seams (the commands desk-workspace answers for it), built
# with the tests only.
function(desktop_seams)
  if(NOT KELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  desktop_folder(name top)
  add_library(desktop_${name}_seams ${KELM_LIBRARY_TYPE} ${P_SOURCES})
  target_include_directories(desktop_${name}_seams PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(desktop_${name}_seams PUBLIC ${P_DEPS})
endfunction()

# desktop_test(<name> SOURCES ... DEPS ...) makes a GoogleTest binary whose
# cases carry the CTest labels "desktop" and their top folder ("ui", "core").
function(desktop_test name)
  if(NOT KELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  desktop_folder(folder top)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kelm_use_pch(${name} TEST)
  kelm_unity(${name} ${T_SOURCES})
  # The labels go on the folder, which gives them to every test in it.
  set_property(DIRECTORY APPEND PROPERTY LABELS desktop ${top})
  kelm_discover_tests(${name} 120)
endfunction()

# desktop_bench(<name> SOURCES ... DEPS ...) makes a Google Benchmark binary,
# built with the tests when benchmarks are asked for; never run by CTest.
function(desktop_bench name)
  if(NOT (KELM_BUILD_BENCH AND KELM_BUILD_TESTS))
    return()
  endif()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
