# From a calibration to the controller and back: correct --outside, and the
# marks measured with a table active (--active-table). Included from
# CMakeLists.txt, whose tool_case() it uses.

# ------------------------------------------------------------ correct --outside

# The calibration of design3.grid / motor3.grid (the pipeline fixture) is
# affine: forward (x, y) -> ((x - 1) / 2, (y + 3) / 2), its motor region the
# box (1, -3)-(41, 37). Past it, extrapolate continues the affine map
# exactly: (45, 5) -> (22, 4), (-3, -7) -> (-2, -2). clamp adds the offset at
# the region's nearest point: at (41, 5) it is (20, 4) - (41, 5) = (-21, -1),
# so (45, 5) -> (24, 4); at the corner (1, -3) it is (-1, 3), so (-3, -7) ->
# (-4, -4). pass, the default, leaves them unchanged and marked.
set(_outside_in "45 5<SEMI>21 17<SEMI>-3 -7 id<SEMI>41 37")
tool_case(correct_outside_pass NEEDS pipeline
  ARGS correct --forward f.cal --outside pass --input-string "${_outside_in}"
  STDOUT "45 5 # outside\n10 10\n-3 -7 id # outside\n20 20\n"
  STDERR_MATCH "^motorcal: 2 of 4 points outside the calibrated cells, passed through unchanged \\(first at --input-string:1\\)\n$")
tool_case(correct_outside_clamp NEEDS pipeline
  ARGS correct --forward f.cal --outside clamp --input-string "${_outside_in}"
  STDOUT "24 4\n10 10\n-4 -4 id\n20 20\n"
  STDERR_MATCH "^motorcal: 2 of 4 points outside the calibrated cells, corrected by the offset at the cells' nearest edge \\(first at --input-string:1\\)\n$")
tool_case(correct_outside_extrapolate NEEDS pipeline
  ARGS correct --forward f.cal --outside extrapolate --input-string "${_outside_in}"
  STDOUT "22 4\n10 10\n-2 -2 id\n20 20\n"
  STDERR_MATCH "^motorcal: 2 of 4 points outside the calibrated cells, corrected by the nearest cell's transform")
# --strict still counts points outside, whatever they get.
tool_case(correct_outside_rule_strict NEEDS pipeline EXIT 1
  ARGS correct --backward b.cal --outside extrapolate --strict --input-string "22 4<SEMI>10 10"
  STDOUT "45 5\n21 17\n" STDERR_MATCH "^motorcal: 1 of 2 points outside")
tool_case(correct_outside_word ARGS correct --forward shift.cal --outside zero EXIT 2
  STDERR_MATCH "--outside: zero not in \\{pass,clamp,extrapolate\\}|--outside")
