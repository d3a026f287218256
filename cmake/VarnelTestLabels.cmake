# Gives the tests of a test program their ctest labels, from the declarations in its sources
# (tests/support/TestLabels.h). ctest includes this through the build's TEST_INCLUDE_FILES, after
# GoogleTest's discovery scripts have defined the tests and the lists of their names:
#
#   varnel_label_tests(PROGRAM path TESTS list-variable [EMULATOR command...] [CROSSCOMPILING])
#
# The program prints its declarations when run with --varnel_list_labels, one a line: a pattern in
# --gtest_filter syntax, a tab, its labels as a CMake list. Each test gets the labels of every
# pattern that matches its name; "server" implies "slow", and a test that is neither is "fast".
# Tests labelled "ipv6" hold one resource lock, so that no two of them run at once.
# A program that was not built has no list of tests, and is passed over.
#
# The declarations are kept beside the program (PROGRAM.labels) and read again only when the
# program is newer: under an emulator every start of a program costs time.

# ctest reads this with no policies set; the functions keep those of this version (IN_LIST).
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

# The CMake regular expression that matches what the --gtest_filter pattern `glob` matches: "*" any
# text, "?" any one character, every other character itself. Several patterns may be joined by ":".
function(varnel_glob_to_regex glob out)
  string(REPLACE ":" ";" alternatives "${glob}")
  set(regexes "")
  foreach(alternative IN LISTS alternatives)
    # Every character that a CMake regular expression gives a meaning to, a backslash first so
    # that the backslashes added for the others are not doubled.
    foreach(special "\\" "." "^" "$" "+" "(" ")" "[" "]" "|")
      string(REPLACE "${special}" "\\${special}" alternative "${alternative}")
    endforeach()
    string(REPLACE "*" ".*" alternative "${alternative}")
    string(REPLACE "?" "." alternative "${alternative}")
    list(APPEND regexes "${alternative}")
  endforeach()
  list(JOIN regexes "|" regex)
  set(${out} "^(${regex})$" PARENT_SCOPE)
endfunction()

function(varnel_label_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "CROSSCOMPILING" "PROGRAM;TESTS" "EMULATOR")
  if(NOT DEFINED ${arg_TESTS} OR NOT EXISTS "${arg_PROGRAM}")
    return()
  endif()
  set(tests ${${arg_TESTS}})

  set(declarations_file "${arg_PROGRAM}.labels")
  if(NOT EXISTS "${declarations_file}" OR
     NOT "${declarations_file}" IS_NEWER_THAN "${arg_PROGRAM}")
    execute_process(COMMAND ${arg_EMULATOR} "${arg_PROGRAM}" --varnel_list_labels
                    OUTPUT_VARIABLE declarations RESULT_VARIABLE result ERROR_VARIABLE errors
                    TIMEOUT 60)
    if(NOT result EQUAL 0)
      # The tests are still run, unlabelled, so that ctest without -L shows what is wrong.
      message(WARNING "${arg_PROGRAM} --varnel_list_labels failed (${result}): ${errors}")
      return()
    endif()
    # Written whole under another name first, so that a ctest started meanwhile never reads half.
    file(WRITE "${declarations_file}.new" "${declarations}")
    file(RENAME "${declarations_file}.new" "${declarations_file}")
  endif()
  file(STRINGS "${declarations_file}" lines)

  set(patterns "")
  set(index 0)
  foreach(line IN LISTS lines)
    string(REPLACE "\r" "" line "${line}")
    if(NOT line MATCHES "^([^\t]+)\t(.*)$")
      continue()
    endif()
    varnel_glob_to_regex("${CMAKE_MATCH_1}" regex)
    set(labels_${index} "${CMAKE_MATCH_2}")
    set(regex_${index} "${regex}")
    list(APPEND patterns ${index})
    math(EXPR index "${index} + 1")
  endforeach()

  # Tests that carry the same labels are set in one call.
  set(groups "")
  foreach(test IN LISTS tests)
    set(labels "")
    foreach(pattern IN LISTS patterns)
      if(test MATCHES "${regex_${pattern}}")
        list(APPEND labels ${labels_${pattern}})
      endif()
    endforeach()
    if("server" IN_LIST labels)
      list(APPEND labels slow)
    endif()
    if(NOT "slow" IN_LIST labels)
      list(APPEND labels fast)
    endif()
    list(REMOVE_DUPLICATES labels)
    list(SORT labels)
    string(MAKE_C_IDENTIFIER "group_${labels}" group)
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(${group}_labels "${labels}")
      set(${group}_tests "")
    endif()
    list(APPEND ${group}_tests "${test}")
  endforeach()
  foreach(group IN LISTS groups)
    set_tests_properties(${${group}_tests} PROPERTIES LABELS "${${group}_labels}")
    # The one IPv6 loopback address has one port 21: the tests that serve there take turns.
    if("ipv6" IN_LIST ${group}_labels)
      set_tests_properties(${${group}_tests} PROPERTIES RESOURCE_LOCK varnel_ipv6_loopback_port21)
    endif()
  endforeach()

  if(arg_CROSSCOMPILING AND tests)
    # Under Wine a crash has been seen to end a program with exit code 0, so a test passes only
    # when the test program also says so in its summary, and fails when the emulator reports a
    # non-zero exit code (scripts/wine-run.sh, asked to by VARNEL_WINE_REPORT_EXIT) or the
    # program a failure.
    set_tests_properties(${tests} PROPERTIES
      PASS_REGULAR_EXPRESSION [=[\[  PASSED  \] 1 test\.]=]
      FAIL_REGULAR_EXPRESSION [=[\[  FAILED  \];wine-run: exit code]=]
      ENVIRONMENT VARNEL_WINE_REPORT_EXIT=1)
  endif()
endfunction()

cmake_policy(POP)
