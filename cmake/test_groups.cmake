# Run after a test program is linked (cmake -P): lists its GoogleTest cases
# and writes them to TEST_FILE as CTest entries of up to TEST_GROUP cases of
# one suite each, named <program>/<suite> (and /2, /3 … when a suite takes
# several entries). A sanitized test program takes up to a tenth of a
# second of CPU to start and end, which one process per case paid over 1,800
# times.
#   -D TEST_EXECUTABLE=… -D TEST_WORKING_DIR=… -D TEST_TIMEOUT=<s per case>
# A suite whose cases are long runs fewer of them per entry, as
# TEST_SPLIT (cmake/test-split.txt) says, so that no entry comes near its
# time-out on a busy machine.
#   -D TEST_GROUP=<cases per entry> -D TEST_FILE=… [-D TEST_SPLIT=<file>]
foreach(var TEST_EXECUTABLE TEST_WORKING_DIR TEST_TIMEOUT TEST_GROUP TEST_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "test_groups.cmake: ${var} is not set")
  endif()
endforeach()

get_filename_component(program "${TEST_EXECUTABLE}" NAME)
# "<program>/<suite> <cases per entry>" lines of this program.
set(split_names "")
set(split_sizes "")
if(DEFINED TEST_SPLIT AND EXISTS "${TEST_SPLIT}")
  file(STRINGS "${TEST_SPLIT}" split_lines REGEX "^${program}/[^ ]+ +[1-9][0-9]*$")
  foreach(l IN LISTS split_lines)
    string(REGEX REPLACE "^${program}/([^ ]+) +([0-9]+)$" "\\1" suite_name "${l}")
    string(REGEX REPLACE "^.* +([0-9]+)$" "\\1" size "${l}")
    list(APPEND split_names "${suite_name}")
    list(APPEND split_sizes "${size}")
  endforeach()
endif()

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the tests of ${TEST_EXECUTABLE} (${rc}):\n${listing}${listing_err}")
endif()

set(out "")
set(suite "")
set(cases "")

# Writes the entries of the suite collected so far.
macro(flush_suite)
  list(LENGTH cases n)
  set(i 0)
  set(chunk 1)
  set(per_entry ${TEST_GROUP})
  list(FIND split_names "${suite}" at)
  if(at GREATER -1)
    list(GET split_sizes ${at} per_entry)
  endif()
  while(i LESS n)
    list(SUBLIST cases ${i} ${per_entry} group)
    list(LENGTH group count)
    list(TRANSFORM group PREPEND "${suite}.")
    list(JOIN group ":" filter)
    set(name "${program}/${suite}")
    if(n GREATER per_entry)
      string(APPEND name "/${chunk}")
    endif()
    math(EXPR timeout "${count} * ${TEST_TIMEOUT}")
    # A lone skipped case marks its entry skipped; in a group the others'
    # results must not be hidden behind one skip, so a group just passes.
    set(skip "")
    if(count EQUAL 1)
      set(skip " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
    endif()
    string(APPEND out "add_test([=[${name}]=] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${filter}]==] --gtest_also_run_disabled_tests)\n")
    string(APPEND out "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY \"${TEST_WORKING_DIR}\" TIMEOUT ${timeout}${skip})\n")
    math(EXPR i "${i} + ${per_entry}")
    math(EXPR chunk "${chunk} + 1")
  endwhile()
  set(cases "")
endmacro()

# The listing: "Suite." on a line of its own, then "  Case" lines; a
# parameterised one carries "  # GetParam() = …" after the name.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)$")
    list(APPEND cases "${CMAKE_MATCH_1}")
  endif()
endforeach()
flush_suite()

file(WRITE "${TEST_FILE}.new" "${out}")
file(RENAME "${TEST_FILE}.new" "${TEST_FILE}")
