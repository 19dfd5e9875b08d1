# Helpers that keep each package's CMakeLists to a few lines.

# kelm_unity(<target> <sources>) builds the target's sources in batches of one
# translation unit each when KELM_UNITY is on (see the top CMakeLists). A
# source named in cmake/unity-skip.txt keeps a name that clashes with a
# neighbour's (a file-local helper or constant of the same name), so it is
# compiled on its own.
function(kelm_unity target)
  if(NOT KELM_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELM_UNITY_BATCH})
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST KELM_UNITY_SKIP)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# kelm_package(<name> SOURCES ... DEPS ...) makes the library kelm_<name>.
function(kelm_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kelm_${name} ${KELM_LIBRARY_TYPE} ${P_SOURCES})
  target_include_directories(kelm_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kelm_${name} PUBLIC ${P_DEPS})
  kelm_use_pch(kelm_${name})
  kelm_unity(kelm_${name} ${P_SOURCES})
endfunction()

# kelm_test(<name> SOURCES ... DEPS ... [TIMEOUT seconds]) makes a GoogleTest binary registered with CTest.
# Each test case becomes its own CTest entry so `ctest -j` spreads them over the cores.
function(kelm_test name)
  if(NOT KELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kelm_use_pch(${name} TEST)
  kelm_unity(${name} ${T_SOURCES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# kelm_runs(<target> <programs>) builds the programs a test or benchmark runs
# before the target is linked. An add_dependencies would hold back every
# compile of the target as well until the programs were linked, and kelm's
# program links every package: all test compiles waited for the last package.
function(kelm_runs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()
