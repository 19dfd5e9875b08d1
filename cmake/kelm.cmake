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

# kelm_discover_tests(<target> <timeout>) registers the test program's cases
# with CTest once it is linked: each suite is an entry of up to eight cases
# (cmake/test_groups.cmake), so `ctest -j` still spreads them over the cores
# while a process starts for a suite rather than for every case. <timeout>
# is per case. The suites of long cases listed in cmake/test-split.txt run
# fewer per entry; an edit there relinks the programs, which lists them anew.
set(KELM_TEST_GROUP 8 CACHE STRING "Test cases of one suite run by one CTest entry")
function(kelm_discover_tests target timeout)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  set(split ${PROJECT_SOURCE_DIR}/cmake/test-split.txt)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${split})
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D TEST_TIMEOUT=${timeout} -D TEST_GROUP=${KELM_TEST_GROUP} -D TEST_FILE=${tests_file}
            -D TEST_SPLIT=${split} -P ${PROJECT_SOURCE_DIR}/cmake/test_groups.cmake
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n  include(\"${tests_file}\")\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kelm_test(<name> SOURCES ... DEPS ... [TIMEOUT seconds]) makes a GoogleTest binary registered with CTest.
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
  kelm_discover_tests(${name} ${T_TIMEOUT})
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
