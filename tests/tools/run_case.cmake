# Runs the motorcal tool once and compares what it did with what a test case
# expects. Called by ctest as
#   cmake -DTOOL=<motorcal> -DCASE=<case file> -P run_case.cmake
# The case file (written by tests/tools/CMakeLists.txt) sets:
#   CASE_WORK         folder the tool runs in
#   CASE_FRESH        empty CASE_WORK and copy CASE_DATA into it first
#   CASE_DATA         folder of fixtures
#   CASE_ARGS         arguments; "<SEMI>" stands for a semicolon
#   CASE_SHELL        instead of CASE_ARGS: a bash script that runs the tool
#                     as "$MOTORCAL" (for pipes, FIFOs, limits, /dev/full);
#                     one command a line, no semicolons
#   CASE_STDIN        file (relative to CASE_WORK) fed to standard input
#   CASE_STDIN_TEXT   text written to CASE_STDIN first
#   CASE_EXIT         expected exit status
#   CASE_STDOUT       expected standard output, exactly (unless CASE_ANY_STDOUT)
#   CASE_ANY_STDOUT   do not compare standard output as a whole
#   CASE_STDOUT_MATCH regular expressions standard output must match
#   CASE_STDERR_MATCH regular expressions standard error must match
#   CASE_STDERR_EMPTY standard error must be empty
#   CASE_FILE_MATCH   pairs: file (relative to CASE_WORK), regular expression
#   CASE_FILE_EQUAL   pairs: file (relative to CASE_WORK), file in CASE_DATA
#   CASE_JSON_MEMBERS standard output is one JSON object; pairs: member path
#                     ("." the object itself, "linear.offset.0" a member of a
#                     member, array elements by index), the names of that
#                     object's members separated by blanks, in any order
#                     (CMake's reader keeps them sorted, not as written)
#   CASE_JSON_LENGTH  pairs: member path, the number of elements or members
#   CASE_JSON_TYPE    pairs: member path, its type as string(JSON TYPE) says
#                     it (NULL, NUMBER, STRING, BOOLEAN, ARRAY, OBJECT)
#   CASE_JSON_EQUAL   pairs: member path, its value as string(JSON GET) gives it
#   CASE_JSON_RANGE   triples: member path, low, high: a number within them
cmake_minimum_required(VERSION 3.22)
include("${CASE}")

if(CASE_FRESH)
  file(REMOVE_RECURSE "${CASE_WORK}")
  file(MAKE_DIRECTORY "${CASE_WORK}")
  file(COPY "${CASE_DATA}/" DESTINATION "${CASE_WORK}")
endif()

if(DEFINED CASE_STDIN_TEXT)
  file(WRITE "${CASE_WORK}/${CASE_STDIN}" "${CASE_STDIN_TEXT}")
endif()

set(args "")
foreach(arg IN LISTS CASE_ARGS)
  string(REPLACE "<SEMI>" "\\;" arg "${arg}")
  list(APPEND args "${arg}")
endforeach()

set(input_option "")
if(DEFINED CASE_STDIN AND NOT CASE_STDIN STREQUAL "")
  set(input_option INPUT_FILE "${CASE_WORK}/${CASE_STDIN}")
endif()
if(DEFINED CASE_SHELL)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "MOTORCAL=${TOOL}" bash -c "${CASE_SHELL}"
    WORKING_DIRECTORY "${CASE_WORK}"
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE status)
  set(args "bash -c" "${CASE_SHELL}")
else()
  execute_process(COMMAND "${TOOL}" ${args}
    WORKING_DIRECTORY "${CASE_WORK}"
    ${input_option}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE status)
endif()

set(failures "")
if(NOT status STREQUAL "${CASE_EXIT}")
  string(APPEND failures "exit status ${status}, expected ${CASE_EXIT}\n")
endif()
if(NOT CASE_ANY_STDOUT AND NOT out STREQUAL "${CASE_STDOUT}")
  string(APPEND failures "standard output differs; expected:\n${CASE_STDOUT}[end]\n")
endif()
foreach(regex IN LISTS CASE_STDOUT_MATCH)
  if(NOT out MATCHES "${regex}")
    string(APPEND failures "standard output does not match: ${regex}\n")
  endif()
endforeach()
foreach(regex IN LISTS CASE_STDERR_MATCH)
  if(NOT err MATCHES "${regex}")
    string(APPEND failures "standard error does not match: ${regex}\n")
  endif()
endforeach()
if(CASE_STDERR_EMPTY AND NOT err STREQUAL "")
  string(APPEND failures "standard error is not empty\n")
endif()

list(LENGTH CASE_FILE_MATCH n)
if(n GREATER 0)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET CASE_FILE_MATCH ${i} name)
    list(GET CASE_FILE_MATCH ${j} regex)
    if(NOT EXISTS "${CASE_WORK}/${name}")
      string(APPEND failures "${name} was not written\n")
    else()
      file(READ "${CASE_WORK}/${name}" content)
      if(NOT content MATCHES "${regex}")
        string(APPEND failures "${name} does not match: ${regex}\n")
      endif()
    endif()
  endforeach()
endif()

list(LENGTH CASE_FILE_EQUAL n)
if(n GREATER 0)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET CASE_FILE_EQUAL ${i} name)
    list(GET CASE_FILE_EQUAL ${j} golden)
    if(NOT EXISTS "${CASE_WORK}/${name}")
      string(APPEND failures "${name} was not written\n")
    else()
      file(READ "${CASE_WORK}/${name}" content)
      file(READ "${CASE_DATA}/${golden}" expected)
      if(NOT content STREQUAL expected)
        string(APPEND failures "${name} differs from ${golden}\n")
      endif()
    endif()
  endforeach()
endif()

# The path "a.b.0" as the list of its parts; "." is the object itself.
function(_json_path out path)
  if(path STREQUAL ".")
    set(${out} "" PARENT_SCOPE)
  else()
    string(REPLACE "." ";" parts "${path}")
    set(${out} "${parts}" PARENT_SCOPE)
  endif()
endfunction()

foreach(check JSON_MEMBERS JSON_LENGTH JSON_TYPE JSON_EQUAL JSON_RANGE)
  list(LENGTH CASE_${check} n)
  if(n EQUAL 0)
    continue()
  endif()
  set(step 2)
  if(check STREQUAL "JSON_RANGE")
    set(step 3)
  endif()
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} ${step})
    math(EXPR j "${i} + 1")
    list(GET CASE_${check} ${i} path)
    list(GET CASE_${check} ${j} expected)
    _json_path(parts "${path}")
    if(check STREQUAL "JSON_MEMBERS")
      string(JSON count ERROR_VARIABLE error LENGTH "${out}" ${parts})
      set(found "")
      if(NOT error)
        math(EXPR last_member "${count} - 1")
        foreach(m RANGE 0 ${last_member})
          string(JSON name MEMBER "${out}" ${parts} ${m})
          list(APPEND found "${name}")
        endforeach()
        list(SORT found)
        list(JOIN found " " found)
        string(REPLACE " " ";" expected "${expected}")
        list(SORT expected)
        list(JOIN expected " " expected)
      endif()
    elseif(check STREQUAL "JSON_LENGTH")
      string(JSON found ERROR_VARIABLE error LENGTH "${out}" ${parts})
    elseif(check STREQUAL "JSON_TYPE")
      string(JSON found ERROR_VARIABLE error TYPE "${out}" ${parts})
    else()
      string(JSON found ERROR_VARIABLE error GET "${out}" ${parts})
    endif()
    if(error)
      string(APPEND failures "JSON ${path}: ${error}\n")
    elseif(check STREQUAL "JSON_RANGE")
      math(EXPR k "${i} + 2")
      list(GET CASE_${check} ${k} high)
      if(NOT (found GREATER_EQUAL expected AND found LESS_EQUAL high))
        string(APPEND failures "JSON ${path} is ${found}, not within [${expected}, ${high}]\n")
      endif()
    elseif(NOT found STREQUAL expected)
      string(APPEND failures "JSON ${path} is ${found}, expected ${expected}\n")
    endif()
  endforeach()
endforeach()

if(NOT failures STREQUAL "")
  string(REPLACE ";" " " shown "${args}")
  message(FATAL_ERROR "motorcal ${shown}\n${failures}"
    "--- standard output ---\n${out}--- standard error ---\n${err}--- end ---")
endif()
