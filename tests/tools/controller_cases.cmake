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

# ------------------------------------------------------------ --active-table

# Tables in data/active/, by hand: const.txt is a matrix of 2 x 2 nodes,
# scale 10, offsets (5, -10) everywhere: every reading moves by (0.5, -1).
# gradient.csv has nodes at -10 and 70 (beyond every mark of affine7.grid)
# and dx = 0.001 x, dy = 0: a reading's x becomes 1.001 x, so that the
# affine plate's offset x becomes 1.5 * 1.001 = 1.5015 and its scale x
# (1.0001 * 1.001 - 1) 1e6 = 1100.1 ppm.
tool_case(report_active_table_constant ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --active-table active/const.txt --json ANY_STDOUT STDERR_EMPTY
  JSON_RANGE linear.offset.0 1.999999999 2.000000001 linear.offset.1 -3.000000001 -2.999999999
             linear.scale_x_ppm 99.999999 100.000001)
tool_case(report_active_table_gradient ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --active-table active/gradient.csv --json ANY_STDOUT STDERR_EMPTY
  JSON_RANGE linear.offset.0 1.501499999 1.501500001 linear.offset.1 -2.000000001 -1.999999999
             linear.scale_x_ppm 1100.099999 1100.100001 linear.scale_y_ppm -49.999801 -49.999799)
tool_case(report_active_table_text ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --active-table active/const.txt ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "\nmotor +fit/affine7.grid\nactive table +active/const.txt \\(readings composed: reading \\+ table\\(reading\\)\\)\n"
               "\noffset +2 -3\n")
# A 0,0 placeholder (plate7.grid, row 4, column 1) stays a placeholder with
# a table active: set aside as missing, not composed into a wild reading.
tool_case(report_active_table_placeholder ARGS report --design fit/design7.grid --motor fit/plate7.grid
  --active-table active/const.txt --json ANY_STDOUT STDERR_EMPTY
  JSON_EQUAL missing.1.0 4 missing.1.1 1 placeholders.0.row 4 placeholders.0.column 1
  JSON_LENGTH flagged 1 missing 2 placeholders 1)
# The scale given back must be the matrix's own; csv takes it as given:
# gradient.csv read with --scale 2 adds half as much (x 1.0005 x).
tool_case(report_active_table_scale_mismatch ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --active-table active/const.txt --scale 1 EXIT 1
  STDERR_MATCH "^motorcal: active/const.txt: was written with scale 10")
tool_case(report_active_table_csv_scale ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --active-table active/gradient.csv --scale 2 --json ANY_STDOUT
  JSON_RANGE linear.offset.0 1.50074999 1.50075001 linear.scale_x_ppm 600.04999 600.05001)
# --node-scale: nodes in tenths; const.txt's nodes then span 0..1 grid units,
# and its edge values, held, still move every reading by (0.5, -1).
tool_case(fit_active_table_node_scale ARGS fit --design fit/design7.grid --motor fit/affine7.grid
  --active-table active/const.txt --node-scale 10 -o f.grid ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "\ntable     active/const.txt: active while measured, readings composed with it\n"
               "\nlinear    offset 2 -3, ")
# With the tolerance, the marks as measured are judged, not the composed ones.
tool_case(report_active_table_tolerance ARGS report --design fit/design7.grid --motor fit/turned7.grid
  --active-table active/gradient.csv --tolerance 0.491 ANY_STDOUT
  STDOUT_MATCH "\ntolerance +largest 0.49 at mark \\(row 3, column 3\\), limit 0.491: pass ")
tool_case(calibrate_active_table_equals_fit STDOUT "same\n" SHELL [[
"$MOTORCAL" fit --design fit/design7.grid --motor fit/plate7.grid --active-table active/gradient.csv -o fitted.grid > /dev/null || exit
"$MOTORCAL" calibrate --design fit/design7.grid --motor fitted.grid --forward f1.cal --backward b1.cal > /dev/null || exit
"$MOTORCAL" calibrate --design fit/design7.grid --motor fit/plate7.grid --active-table active/gradient.csv --fit --forward f2.cal --backward b2.cal > out.txt || exit
grep -q '^table     active/gradient.csv: active while measured' out.txt || exit 91
cmp f1.cal f2.cal && cmp b1.cal b2.cal && echo same]])
tool_case(report_scale_needs_active_table ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --node-scale 10 EXIT 2 STDERR_MATCH "^motorcal: --node-scale is the active table's: it needs --active-table FILE")
tool_case(calibrate_active_table_one_axis EXIT 1 SHELL [[
printf 'x,y,dx\n0,0,1\n' > one.csv
exec "$MOTORCAL" calibrate --design fit/design7.grid --motor fit/affine7.grid --active-table one.csv --forward f.cal --backward b.cal]]
  STDERR_MATCH "^motorcal: one.csv: holds one axis's offsets \\(table --axis\\)\; the table with both axes is needed\n$")
tool_case(report_active_table_not_a_table ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --active-table fit/design7.grid EXIT 1
  STDERR_MATCH "^motorcal: fit/design7.grid: is no table")
tool_case(report_active_table_missing ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --active-table nothere.csv EXIT 1 STDERR_MATCH "^motorcal: cannot read nothere.csv")
# The active table is an input: no output is written over it.
tool_case(fit_output_is_active_table ARGS fit --design fit/design7.grid --motor fit/affine7.grid
  --active-table active/gradient.csv -o ./active/gradient.csv EXIT 2
  STDERR_MATCH "^motorcal: -o ./active/gradient.csv is the table active/gradient.csv\; it is not overwritten\n"
  FILE_EQUAL active/gradient.csv active/gradient.csv)
tool_case(calibrate_backward_is_active_table ARGS calibrate --design fit/design7.grid
  --motor fit/affine7.grid --active-table active/const.txt --forward f.cal --backward ./active/const.txt
  EXIT 2
  STDERR_MATCH "^motorcal: --backward ./active/const.txt is the table active/const.txt\; it is not overwritten\n"
  FILE_EQUAL active/const.txt active/const.txt)
tool_case(report_plot_is_active_table ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --active-table active/const.txt --plot ./active/const.txt EXIT 2
  STDERR_MATCH "^motorcal: --plot ./active/const.txt is the table active/const.txt\; it is not overwritten\n"
  FILE_EQUAL active/const.txt active/const.txt)
# A matrix whose count the rows do not hold is refused before its offsets
# are kept (a count of 10^11 would otherwise take 1.6 TB).
tool_case(report_active_table_count_too_large EXIT 1 SHELL [[
printf 'origin 0 0\nstep 1 1\ncount 100000000000 1\nscale 1\n1 2\n\n3 4\n' > big.txt
exec "$MOTORCAL" report --design fit/design7.grid --motor fit/affine7.grid --active-table big.txt]]
  STDERR_MATCH "^motorcal: big.txt: line 5: not 100000000000 numbers\n$")
