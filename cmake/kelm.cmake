# Helpers that keep each package's CMakeLists to a few lines.

# kelm_package(<name> SOURCES ... DEPS ...) makes the library kelm_<name>.
function(kelm_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kelm_${name} STATIC ${P_SOURCES})
  target_include_directories(kelm_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kelm_${name} PUBLIC ${P_DEPS})
  kelm_use_pch(kelm_${name})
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
