# cmake -DTOOL=<motorcal> -DHELP2MAN=<help2man> -DOUTPUT=<motorcal.1>
#       [-DEPOCH=<seconds>] -P this
# Writes the manual page motorcal(1) from the tool's own help: help2man
# turns `motorcal --help` into the page, and a section SUBCOMMANDS carries
# `motorcal SUBCOMMAND --help` of every subcommand the help lists, as
# written, so that the page says what the tool says. The sections around
# them (DESCRIPTION, FILES, UNITS AND SIGNS, EXIT STATUS, EXAMPLES) are
# written here. The page's date is EPOCH's (SOURCE_DATE_EPOCH), so that a
# build of one commit always gives the same page.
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
string(PREPEND _include [=[[DESCRIPTION]
motorcal calibrates a two\-axis motor stage over a grid plate: the design
grid holds where the plate's marks are, the motor grid where the stage's
motors found them. The workflow:
.IP 1. 4
Measure the plate's marks (one or more runs) into a motor grid file.
.IP 2. 4
\fBmotorcal report\fR or \fBmotorcal fit\fR checks the marks, flags bad
ones and smooths the grid (fit writes the smoothed grid; with \-\-refine K
also K times denser through the fit's smooth model, when report's "between
nodes" figure says the cells would stray from it). Several runs
(\-\-motor repeated) are aligned first: each run's drift (its offset at the
plate's centre and its rotation against the mean of the runs) is fitted,
reported and taken out before the mean and the repeatability, and a bad
reading of one run is flagged and left out alone, its mark kept from the
other runs; flagged and missing readings are listed by run.
\fBmotorcal calibrate \-\-fit\fR takes the runs the same way.
.IP 3. 4
\fBmotorcal calibrate\fR computes one projective transform per grid cell,
forward (motor to design) and backward (design to motor), and writes them
as two result files.
.IP 4. 4
\fBmotorcal correct\fR corrects points with them; \fBmotorcal table\fR
samples the correction at the nodes of a regular grid as a compensation
table for a motion controller.
.IP 5. 4
The plate is measured again with the table active: \fB\-\-active\-table\fR
gives report, fit and calibrate the readings as without compensation, and
\fBmotorcal report \-\-tolerance\fR says whether the compensated stage
meets a tolerance.
.PP
]=])
string(APPEND _include [=[[FILES]
.TP
\fIgrid files\fR (design, motor)
Text: lines "ROW_COUNT,r" and "COL_COUNT,c", then one "x,y" line per
point, row by row (x the column coordinate). A missing mark is "nan,nan";
a mark read exactly "0,0" (where the design point is not 0,0), or a point
read at several marks of one run, is a placeholder and set aside as missing.
.TP
\fIresult files\fR (forward, backward)
Key\-value text, one record per cell: its box, its nine transform
coefficients and its four corners. Numbers read back bit for bit.
.TP
\fItable csv\fR
A line "x,y,dx,dy" ("x,y,dx" or "x,y,dy" under \-\-axis), then one line per
node, x fastest, rows in increasing y.
.TP
\fItable matrix\fR
Lines "origin X Y", "step SX SY", "count NX NY", "scale K", then NY lines of
NX dx values, a blank line and NY lines of dy values (one matrix under
\-\-axis); rows in increasing y.
[UNITS AND SIGNS]
Coordinates are in the grid files' unit (often micrometres); the tool
attaches none. A table value is (corrected \- node) times \-\-scale, where
corrected is the node run through the result file. With \fB\-\-backward\fR
the node is a commanded (design) position and the value is what the
controller adds to it to reach the motor position that puts the tool
there: commanded + value / K. With \fB\-\-forward\fR the node is a motor
position and the value carries it to the design position it reaches.
\-\-zero\-at subtracts the value at one point (home) from all;
\-\-node\-scale changes the unit of the nodes only (encoder counts).
A table's default nodes are round: multiples of a step of the series 1, 2,
2.5, 5 times a power of ten, the largest not above 1.001 times the grid's
pitch. \-\-verify measures the table as a controller applies it (bilinear
between the nodes) against the correction, over every table cell and the
calibration's cell edges in it.
[SELF-CALIBRATION]
\fBmotorcal selfcal\fR tells a grid plate's own errors from the stage's,
from views of the plate read on the stage: each view is the plate turned by
0, 90, 180 or 270 degrees counter\-clockwise about its centre, then moved by
whole pitches (\fB\-\-view\fR \fIFILE TURN COLUMNS ROWS\fR, repeated, several
runs of one view allowed; \fB\-\-placed\fR, \fB\-\-turned\fR and \fB\-\-moved\fR
are shorthands for turn 0, turn 90 and a move, and give the same results).
The views must hold a turn and a move, or the plate is undetermined and the
views are refused. With \fB\-\-move\fR omitted the moved view's move is
found from its marks. Each view is checked before the solve: one whose
marks lie more than a quarter pitch from its stated turn or move, against
the views' common placement, is refused in one line naming the view and
what its marks fit (placed and moved views swapped, or a wrong move, are
refused so). After the solve, a view whose residual RMS is over 3 times the
views' median is refused as out of its role, and so is a solution that breaks the premise of small errors (a
noise estimate over 1/100 of the pitch; a misturn, stage or plate errors
over 1/10). \fB\-\-scale\-ppm\fR takes |S| < 1e5.
.PP
The output gives the plate's standard uncertainty per mark (RMS and
largest; per node in the JSON's plate_uncertainty), from the least\-squares
covariance in the gauge and the noise estimate, and the noise propagation
ratio: the uncertainty per coordinate over one reading's noise. Adding
views (a half turn, a second run) lowers both. A plate that would need more
memory than the machine has is refused, naming the memory it would need.
[EXIT STATUS]
.TP
0
Success.
.TP
1
Bad input, failed cells, a table node outside the calibrated cells, a
self\-calibration view that does not fit its turn or move, or a file that
cannot be read or written.
.TP
2
The command line itself is wrong.
.TP
3
\fBreport \-\-tolerance\fR T: a mark lies farther than T from its design
point moved by the plate's mounting (and nothing else failed).
[EXAMPLES]
.nf
motorcal demo
motorcal fit \-\-design design.grid \-\-motor run1.grid \-\-motor run2.grid \e
    \-o fitted.grid
motorcal calibrate \-\-design design.grid \-\-motor fitted.grid \e
    \-\-forward forward.cal \-\-backward backward.cal
motorcal calibrate \-\-design design.grid \-\-motor run1.grid \-\-fit \e
    \-\-refine 4 \-\-forward forward.cal \-\-backward backward.cal
motorcal calibrate \-\-design design.grid \-\-motor marks.grid \-\-fit \e
    \-\-remove\-mounting \-\-forward forward.cal \-\-backward backward.cal
motorcal report \-\-design design.grid \-\-motor again.grid \e
    \-\-active\-table table.csv \-\-tolerance 0.5
motorcal selfcal \-\-design design.grid \-\-placed placed.grid \e
    \-\-turned turned.grid \-\-moved moved.grid \e
    \-\-view half.grid 180 0 0 \-o plate.grid
echo "105.5 17.25" | motorcal correct \-\-forward forward.cal
motorcal table \-\-backward backward.cal \-\-step 5000 \-\-format matrix \e
    \-\-decimals 3 \-\-verify \-o table.txt
motorcal table \-\-backward backward.cal \-\-axis x \-\-origin \-20000 \-20000 \e
    \-\-count 25 25 \-\-step 10000 \-\-outside clamp \-\-zero\-at 0 0 \e
    \-\-node\-scale 10 \-o table_x.csv
.fi
]=])
get_filename_component(_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
set(_include_file "${OUTPUT}.h2m")
file(WRITE "${_include_file}" "${_include}")
if(DEFINED EPOCH AND NOT EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
endif()
execute_process(COMMAND "${HELP2MAN}" --no-info --no-discard-stderr
                        "--name=calibration of two-axis motor stages over a measured grid"
                        "--include=${_include_file}" "--output=${OUTPUT}.new" "${TOOL}"
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${_rc}):\n${_err}")
endif()
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
