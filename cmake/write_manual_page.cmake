# cmake -DTOOL=<motorcal> -DHELP2MAN=<help2man> -DOUTPUT=<motorcal.1> -P this
# Writes the manual page motorcal(1) from the tool's own help: help2man
# turns `motorcal --help` into the page, and a section SUBCOMMANDS carries
# `motorcal SUBCOMMAND --help` of every subcommand the help lists, as
# written, so that the page says what the tool says.
foreach(_var TOOL HELP2MAN OUTPUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "${_var} not given")
  endif()
endforeach()

function(_help out)
  execute_process(COMMAND "${TOOL}" ${ARGN} --help
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "motorcal ${ARGN} --help gave status ${rc}:\n${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff lines shown as they are: backslashes and hyphens escaped, and
# no line taken for a request ('.' or "'") or for a help2man section ('[',
# '/') by its first character.
function(_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'[/])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

_help(_main)
string(REGEX MATCH "Subcommands:\n(([ ]+[a-z]+[^\n]*\n)+)" _block "${_main}")
string(REGEX MATCHALL "\n[ ]+[a-z]+" _names "\n${CMAKE_MATCH_1}")
if(NOT _names)
  message(FATAL_ERROR "no subcommands in motorcal --help:\n${_main}")
endif()

set(_include "[SUBCOMMANDS]\n")
foreach(_name IN LISTS _names)
  string(STRIP "${_name}" _name)
  _help(_text ${_name})
  _roff(_text "${_text}")
  string(APPEND _include ".SS \"motorcal ${_name}\"\n.nf\n${_text}\n.fi\n")
endforeach()
string(APPEND _include "[EXAMPLES]
.nf
motorcal demo
motorcal calibrate \\-\\-design design.grid \\-\\-motor motor.grid \\e
    \\-\\-forward forward.cal \\-\\-backward backward.cal
echo \"105.5 17.25\" | motorcal correct \\-\\-forward forward.cal
motorcal table \\-\\-backward backward.cal \\-\\-step 5000 \\-\\-format matrix \\e
    \\-\\-decimals 3 \\-\\-verify \\-o table.txt
.fi
")

get_filename_component(_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
set(_include_file "${OUTPUT}.h2m")
file(WRITE "${_include_file}" "${_include}")
execute_process(COMMAND "${HELP2MAN}" --no-info --no-discard-stderr
                        "--name=calibration of two-axis motor stages over a measured grid"
                        "--include=${_include_file}" "--output=${OUTPUT}.new" "${TOOL}"
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${_rc}):\n${_err}")
endif()
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
