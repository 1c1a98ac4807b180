# The table subcommand and the library's compensation table behind it.
# Included from CMakeLists.txt, whose tool_case() it uses.

add_executable(compensation_table_test compensation_table_test.cpp)
target_link_libraries(compensation_table_test PRIVATE motorcal::motorcal motorcal_warnings
  GTest::gtest_main)
target_compile_options(compensation_table_test PRIVATE -ffp-contract=off)
gtest_discover_tests(compensation_table_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

# ------------------------------------------------------------ table
# Fixtures: shift.cal (see CMakeLists.txt) has two cells side by side,
# (0, 0)-(10, 10) and (10, 0)-(20, 10), in which a point (x, y) moves by
# (1 - x/2, -2 - y/2) and (-x/2, -y/2). table_gap.cal: identity cells
# (0, 0)-(10, 10) and (20, 0)-(30, 10), nothing between. table_affine.cal:
# one cell (0, 0)-(20, 20), (x, y) -> (2x + 1, 2y - 3). table_projective.cal:
# one cell, the unit square, (x, y) -> (x, y) / (x + 1). table_wide.cal: one
# cell (0, 0)-(10000, 1), (x, y) -> (x + 1, y).

tool_case(help_table ARGS table --help ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "Usage: motorcal table \\[OPTIONS\\]" "--format FORMAT" "--verify")

# Defaults: origin (0, 0), the cells' pitch 10, 3 x 2 nodes covering the
# cells, nodes on the shared edge x = 10 corrected by the first cell; the
# summary names the area.
tool_case(table_csv ARGS table --forward shift.cal STDOUT
"x,y,dx,dy
0,0,1,-2
10,0,-4,-2
20,0,-10,0
0,10,1,-7
10,10,-4,-7
20,10,-10,-5
"
  STDERR_MATCH "^motorcal: table: 3 x 2 nodes from \\(0, 0\\) to \\(20, 10\\), step \\(10, 10\\): the largest rectangle of nodes inside the calibrated cells\n$")
tool_case(table_matrix ARGS table --backward shift.cal --format matrix --scale 10
  STDOUT
"origin 0 0
step 10 10
count 3 2
scale 10
10 -40 -100
10 -40 -100

-20 -20 0
-70 -70 -50
")
tool_case(table_narrowed ARGS table --forward shift.cal --step 5 2.5 --origin 5 0 --count 2 3
  --decimals 2 STDOUT
"x,y,dx,dy
5,0,-1.50,-2.00
10,0,-4.00,-2.00
5,2.5,-1.50,-3.25
10,2.5,-4.00,-3.25
5,5,-1.50,-4.50
10,5,-4.00,-4.50
")
tool_case(table_output_file ARGS table --forward shift.cal -o table.csv
  FILE_MATCH table.csv "^x,y,dx,dy\n0,0,1,-2\n.*\n20,10,-10,-5\n$")

# The result file read once, from a pipe; a table that cannot be written
# fails the run.
tool_case(table_process_substitution ANY_STDOUT
  SHELL [[exec "$MOTORCAL" table --forward <(cat shift.cal) --count 1 1]]
  STDOUT_MATCH "^x,y,dx,dy\n0,0,1,-2\n$")
# -o onto the result file being read would lose it: refused.
tool_case(table_output_is_result ARGS table --forward shift.cal -o ./shift.cal
  EXIT 2 STDERR_MATCH "^motorcal: -o ./shift.cal is the result file shift.cal\; it is not overwritten\n"
  FILE_EQUAL shift.cal shift.cal)
tool_case(table_full SHELL [[exec "$MOTORCAL" table --forward shift.cal --verify > /dev/full]]
  EXIT 1 STDERR_MATCH "^motorcal: cannot write standard output: No space left on device\n$")

# Both directions of one calibration (the affine grids of the calibrate
# cases): backward nodes at the design grid's points, offsets (x + 1, y - 3);
# forward nodes from the origin at the motor grid's first point, at its
# points 1, 21, 41 and -3, 17, 37, offsets ((x - 1) / 2 - x, (y + 3) / 2 - y).
# By default the forward nodes are the multiples of the step 20 inside the
# motor grid: 20, 40 and 0, 20.
tool_case(table_backward_calibrated ARGS table --backward b.cal --decimals 6 --format matrix
  NEEDS pipeline STDOUT
"origin 0 0
step 10 10
count 3 3
scale 1
1.000000 11.000000 21.000000
1.000000 11.000000 21.000000
1.000000 11.000000 21.000000

-3.000000 -3.000000 -3.000000
7.000000 7.000000 7.000000
17.000000 17.000000 17.000000
")
tool_case(table_forward_calibrated_round ARGS table --forward f.cal --format matrix
  NEEDS pipeline STDOUT
"origin 20 0
step 20 20
count 2 2
scale 1
-10.5 -20.5
-10.5 -20.5

1.5 1.5
-8.5 -8.5
")
tool_case(table_forward_calibrated ARGS table --forward f.cal --origin 1 -3 --decimals 6
  --format matrix NEEDS pipeline STDOUT
"origin 1 -3
step 20 20
count 3 3
scale 1
-1.000000 -11.000000 -21.000000
-1.000000 -11.000000 -21.000000
-1.000000 -11.000000 -21.000000

3.000000 3.000000 3.000000
-7.000000 -7.000000 -7.000000
-17.000000 -17.000000 -17.000000
")

# Rows of 10001 nodes, wider than one block of the batch correction: each
# is still one line.
string(REPEAT "1 " 10000 _wide_dx)
string(REPEAT "0 " 10000 _wide_dy)
tool_case(table_wide ARGS table --backward table_wide.cal --step 1 --format matrix STDOUT
"origin 0 0
step 1 1
count 10001 2
scale 1
${_wide_dx}1
${_wide_dx}1

${_wide_dy}0
${_wide_dy}0
")

# --verify: an affine correction is interpolated exactly (the first sample
# point named). On the projective cell the table interpolates (-x/2, -xy/2)
# where the cell's offset is (-x^2, -xy) / (x + 1): at y = 1 they differ
# most at x = sqrt(2) - 1, by 0.12132; the sample's nearest, x = 3/8, gives
# 0.12053. One cell has no edge to step across; a finer step helps.
tool_case(table_verify_affine ARGS table --backward table_affine.cal --step 10 --verify
  ANY_STDOUT STDOUT_MATCH "^x,y,dx,dy\n0,0,1,-3\n10,0,11,-3\n"
  STDERR_MATCH "\nmotorcal: verify: interpolation 0 at \\(0, 0\\)\; edge step 0 at \\(0, 0\\)\n$")
tool_case(table_verify_projective ARGS table --backward table_projective.cal --verify
  STDOUT "x,y,dx,dy\n0,0,0,0\n1,0,-0.5,0\n0,1,0,0\n1,1,-0.5,-0.5\n"
  STDERR_MATCH "\nmotorcal: verify: interpolation 0.12053 at \\(0.375, 1\\)\; edge step 0 at \\(0, 0\\)\nmotorcal: verify: a finer step brings the table closer to the correction\n$")
# Both figures known: shift.cal's two cells are affine, and across their
# shared edge x = 10 the correction steps by (1, -2) everywhere: sqrt(5).
# Nodes on that edge hold the first cell's offset, so that next to it, in
# the second cell, the table is off by the whole step: D = E (the first
# node of the edge named), and a finer step does not help (nodes on the
# edge), which the hint allows for.
tool_case(table_verify_edge_step ARGS table --forward shift.cal --step 5 --verify ANY_STDOUT
  STDERR_MATCH "\nmotorcal: verify: interpolation 2.23607 at \\(10, 0\\)\; edge step 2.23607 at \\(10, 1.25\\)\nmotorcal: verify: D is above 1.5 times E/2 = 1.11803: [^\n]*unless D lies on a cell edge through the table's nodes[^\n]*\n$")
# A table of one axis is measured in that offset alone: the step (1, -2)
# is 2 in dy.
tool_case(table_verify_one_axis ARGS table --forward shift.cal --step 5 --axis y --verify ANY_STDOUT
  STDERR_MATCH "\nmotorcal: verify: interpolation 2 at \\(10, 0\\)\; edge step 2 at \\(10, 1.25\\)\n")
# Nodes at multiples of 0.3 straddle the edge: 9.9 and 10.2 interpolate
# the two cells' offsets, a third and two thirds of the step away from
# each at x = 10: D = 2/3 sqrt(5) = 1.49071, within 1.5 times E/2, and the
# hint says so without claiming the calibration is not from a fitted grid.
tool_case(table_verify_no_finer ARGS table --forward shift.cal --step 0.3 --verify ANY_STDOUT
  STDERR_MATCH "\nmotorcal: verify: interpolation 1.49071 at \\(10, [^)]+\\)\; edge step 2.23607 at \\(10, 1.25\\)\nmotorcal: verify: D is within 1.5 times E/2 = 1.11803, below which no table gets next to a cell edge: a finer step no longer helps\; unless the calibration came from a fitted grid, calibrate --fit takes most of the edge step away\n$")

# Sample points outside the cells (9 rows of 7 between x = 10 and x = 20,
# the gap in table_gap.cal) are left out and counted.
tool_case(table_verify_gap ARGS table --backward table_gap.cal --count 4 2 --verify ANY_STDOUT
  STDERR_MATCH "verify: interpolation 0 at \\(0, 0\\)\; edge step 0 at \\(0, 0\\)\nmotorcal: verify: 63 sample points outside the calibrated cells left out\n$")

# Default areas inside the calibrated cells, both directions, on multiples
# of the round step: the demo's stage (its motor grid distorted, the corners
# of its box in no cell; pitch about 10000), a grid turned by 5 degrees
# (table_rotated_motor.grid: design3.grid turned about (0, 0); the motor
# pitch 9.96 gives the step 5, and the multiples of 5 inside the turned
# square run from (0, 5) to (15, 20)) and a partial grid
# (motor2x3_folded.grid: the first cell fails, the second's corner (3, 3)
# gives the pitch 3 along y and the step 2.5). Every node lies in a cell:
# exit 0, and the summary names the area.
tool_case(table_default_demo SHELL [[set -e
"$MOTORCAL" calibrate --design demo_design.grid --motor demo_motor.grid --forward f.cal --backward b.cal > /dev/null
"$MOTORCAL" table --forward f.cal -o f.csv
"$MOTORCAL" table --backward b.cal -o b.csv]]
  STDERR_MATCH "table: 20 x 19 nodes from \\(10000, 10000\\) to \\(200000, 190000\\), step \\(10000, 10000\\): the largest rectangle of nodes inside the calibrated cells\n"
  "table: 21 x 21 nodes from \\(0, 0\\) to \\(200000, 200000\\), step \\(10000, 10000\\): the largest"
  FILE_MATCH f.csv "^x,y,dx,dy\n10000,10000,"
  b.csv "^x,y,dx,dy\n0,0,[^\n]+\n.*\n200000,200000,[^\n]+\n$")
tool_case(table_default_rotated SHELL [[set -e
"$MOTORCAL" calibrate --design design3.grid --motor table_rotated_motor.grid --forward f.cal --backward b.cal > /dev/null
"$MOTORCAL" table --forward f.cal -o f.csv
"$MOTORCAL" table --backward b.cal -o b.csv]]
  STDERR_MATCH "table: 4 x 4 nodes from \\(0, 5\\) to \\(15, 20\\), step \\(5, 5\\)"
  "table: 3 x 3 nodes from \\(0, 0\\) to \\(20, 20\\)"
  FILE_MATCH b.csv "^x,y,dx,dy\n0,0,0,0\n.*\n20,20,[^\n]+\n$")
tool_case(table_default_partial SHELL [[set -e
"$MOTORCAL" calibrate --design motor2x3.grid --motor motor2x3_folded.grid --forward f.cal --backward b.cal > /dev/null || true
"$MOTORCAL" table --forward f.cal -o f.csv
"$MOTORCAL" table --backward b.cal]]
  STDOUT "x,y,dx,dy\n10,0,0,0\n20,0,0,0\n10,10,-7.000000000000002,-7\n20,10,-7.105427357601002e-15,0\n"
  STDERR_MATCH "table: 2 x 3 nodes from \\(10, 0\\) to \\(20, 5\\), step \\(10, 2.5\\)"
  "table: 2 x 2 nodes from \\(10, 0\\) to \\(20, 10\\)")

# With an outside mode and no origin, the multiples of the step covering
# the calibrated box: the turned square spans x = -1.74 to 19.92 and y = 0
# to 21.67, so the nodes run from (-5, 0) to (20, 25).
tool_case(table_default_covering SHELL [[set -e
"$MOTORCAL" calibrate --design design3.grid --motor table_rotated_motor.grid --forward f.cal --backward b.cal > /dev/null
"$MOTORCAL" table --forward f.cal --outside extrapolate -o f.csv]]
  STDERR_MATCH "table: 6 x 6 nodes from \\(-5, 0\\) to \\(20, 25\\), step \\(5, 5\\): the nodes covering the calibrated area\; [0-9]+ nodes outside them extrapolated\n$"
  FILE_MATCH f.csv "^x,y,dx,dy\n-5,0,[^\n]+\n.*\n20,25,[^\n]+\n$")

# Nodes outside the cells over a larger travel, on shift.cal's two cells
# (x + (1 - x/2, -2 - y/2) in (0, 0)-(10, 10), x + (-x/2, -y/2) in
# (10, 0)-(20, 10)). clamp: the offset at the nearest point of the cells
# ((-5, 20) takes (0, 10)'s); extrapolate: the nearest cell's transform at
# the node; zero: 0. The node (10, 5) inside keeps its own offset; error
# refuses the origin outside the area.
set(_outside_args table --forward shift.cal --origin -5 5 --step 15 --count 3 2 --outside)
tool_case(table_outside_clamp ARGS ${_outside_args} clamp
  STDOUT "x,y,dx,dy\n-5,5,1,-4.5\n10,5,-4,-4.5\n25,5,-10,-2.5\n-5,20,1,-7\n10,20,-4,-7\n25,20,-10,-5\n"
  STDERR_MATCH "as given\; 5 nodes outside them clamped\n$")
tool_case(table_outside_extrapolate ARGS ${_outside_args} extrapolate
  STDOUT "x,y,dx,dy\n-5,5,3.5,-4.5\n10,5,-4,-4.5\n25,5,-12.5,-2.5\n-5,20,3.5,-12\n10,20,-4,-12\n25,20,-12.5,-10\n"
  STDERR_MATCH "extrapolated\n$")
tool_case(table_outside_zero ARGS ${_outside_args} zero
  STDOUT "x,y,dx,dy\n-5,5,0,0\n10,5,-4,-4.5\n25,5,0,0\n-5,20,0,0\n10,20,0,0\n25,20,0,0\n")
tool_case(table_outside_error ARGS ${_outside_args} error EXIT 1
  STDERR_MATCH "^motorcal: shift.cal: the origin's x = -5 lies outside the calibrated area")
tool_case(table_outside_usage ARGS ${_outside_args} far EXIT 2 STDERR_MATCH "--outside")

# --zero-at: every offset less the offset at (0, 0), (1, -2); times -1
# without a -0. A point outside the table's area is refused.
tool_case(table_zero_at ARGS table --forward shift.cal --zero-at 0 0 --scale -1
  STDOUT "x,y,dx,dy\n0,0,0,0\n10,0,5,0\n20,0,11,-2\n0,10,0,5\n10,10,5,5\n20,10,11,3\n")
tool_case(table_zero_at_outside ARGS table --forward shift.cal --zero-at 50 50 EXIT 1
  STDERR_MATCH "the zero point \\(50, 50\\) lies outside the table's area \\(0, 0\\) to \\(20, 10\\)")

# One axis per table, nodes in counts (1000 per grid unit, whole numbers
# without a fraction), the offsets as they were.
tool_case(table_axis_x ARGS table --forward shift.cal --axis x --node-scale 1000
  STDOUT "x,y,dx\n0,0,1\n10000,0,-4\n20000,0,-10\n0,10000,1\n10000,10000,-4\n20000,10000,-10\n")
tool_case(table_axis_y_matrix ARGS table --forward shift.cal --axis y --format matrix
  --node-scale 1000 --scale 10
  STDOUT "origin 0 0\nstep 10000 10000\ncount 3 2\nscale 10\n-20 -20 0\n-70 -70 -50\n")
# A value that rounds to zero under --decimals has no sign.
tool_case(table_decimals_no_negative_zero ARGS table --backward table_affine.cal --step 20
  --zero-at 0 0 --scale -1e-9 --decimals 3
  STDOUT "x,y,dx,dy\n0,0,0.000,0.000\n20,0,0.000,0.000\n0,20,0.000,0.000\n20,20,0.000,0.000\n")

# Refusals. A node in no cell is named, its block of the table is not
# written, and -o leaves the old file as it was; counts past the area are
# refused before any output.
tool_case(table_node_outside ARGS table --backward table_gap.cal --step 5 --count 7 3 EXIT 1
  STDOUT "x,y,dx,dy\n"
  STDERR_MATCH "^motorcal: table_gap.cal: node \\(15, 0\\) \\(column 3, row 0\\) lies in no calibrated cell\; narrow the table with --origin and --count, or give --outside\n$")
tool_case(table_node_outside_file ARGS table --backward table_gap.cal --step 5 --count 7 3 -o points.txt
  EXIT 1 STDERR_MATCH "node \\(15, 0\\) \\(column 3, row 0\\) lies in no calibrated cell"
  FILE_EQUAL points.txt points.txt)
tool_case(table_count_past_area ARGS table --forward shift.cal --count 4 2 EXIT 1
  STDERR_MATCH "^motorcal: shift.cal: 4 nodes along x reach x = 30, past the calibrated area's edge at x = 20 \\(at most 3 fit\\)\n$")
tool_case(table_origin_outside ARGS table --forward shift.cal --origin 0 -0.5 EXIT 1
  STDERR_MATCH "the origin's y = -0.5 lies outside the calibrated area, which spans y = 0 to 10")
tool_case(table_grid_file ARGS table --backward design3.grid EXIT 1
  STDERR_MATCH "design3.grid: a grid file, not a calibration result file")

# Tables whose nodes or offsets would not be finite are refused before any
# output, naming the option to change; a node past 1e308 is still clamped.
tool_case(table_nodes_not_finite EXIT 1
  ARGS table --forward shift.cal --origin 1e308 1e308 --step 1e308 --count 2 2 --outside clamp
  STDERR_MATCH "^motorcal: shift.cal: the last node, column 1, row 1, lies at \\(inf, inf\\), which is not finite\; give a smaller --origin, --step or --count\n$")
tool_case(table_node_scale_not_finite ARGS table --forward shift.cal --node-scale 1e308 EXIT 1
  STDERR_MATCH "^motorcal: shift.cal: the node scale 1e\\+308 takes node \\(20, 10\\) [^\n]*\; give a smaller --node-scale\n$")
tool_case(table_scale_not_finite ARGS table --forward shift.cal --scale 1e308 EXIT 1
  STDERR_MATCH "^motorcal: shift.cal: the scale 1e\\+308 takes the offset \\(1, -2\\) at node \\(0, 0\\) [^\n]*\; give a smaller --scale\n$")
tool_case(table_extrapolated_not_finite EXIT 1
  ARGS table --forward shift.cal --origin -1.5e308 -1.5e308 --step 1.5e308 --outside extrapolate --scale 10
  STDERR_MATCH "^motorcal: shift.cal: the scale 10 takes the offset [^\n]*\; give a smaller --scale\n$")
tool_case(table_clamped_from_afar
  ARGS table --forward shift.cal --origin -1.5e308 -1.5e308 --step 1.5e308 --outside clamp
  STDOUT "x,y,dx,dy\n-1.5e+308,-1.5e+308,1,-2\n0,-1.5e+308,1,-2\n-1.5e+308,0,1,-2\n0,0,1,-2\n")

# More than --max-nodes (default 10^8) nodes are refused at once, naming the
# count and about how large the file would be; nothing is written.
tool_case(table_too_many_nodes EXIT 1
  ARGS table --forward shift.cal --origin 0 0 --step 1e-6 --count 100000 100000 -o t.csv
  STDERR_MATCH "^motorcal: shift.cal: a table of 100000 x 100000 = 10000000000 nodes, about [0-9.]+ GB as csv, is more than the 100000000 allowed\; give --max-nodes 10000000000 to write it\n$")
tool_case(table_max_nodes SHELL [[set -e
test -z "$("$MOTORCAL" table --forward shift.cal --step 0.1 --max-nodes 20300 2>&1 >/dev/null | grep -v 'more than the 20300 allowed')"
"$MOTORCAL" table --forward shift.cal --step 0.1 --max-nodes 20301 | wc -l]]
  STDOUT "20302\n")
# A long table shows its progress on a terminal (a 10^8-node table takes
# far more than the 3 s given; the line appears after one).
tool_case(table_progress SHELL [[timeout 3 script -qec '"$MOTORCAL" table --forward shift.cal --origin 0 0 --step 1e-4 --count 10000 10000 --format matrix -o /dev/null' /dev/null || true]]
  ANY_STDOUT STDOUT_MATCH "motorcal: computing the table [0-9]+ of 100000000 nodes \\([0-9]+ s\\)")

# Usage errors: name, arguments, expected message.
set(_table_usage
  needs_direction "--step<SEMI>10" "one of --forward FILE and --backward FILE is required"
  both_directions "--forward<SEMI>shift.cal<SEMI>--backward<SEMI>shift.cal" "--backward excludes --forward"
  step_zero "--forward<SEMI>shift.cal<SEMI>--step<SEMI>0" "--step must be positive"
  step_text "--forward<SEMI>shift.cal<SEMI>--step<SEMI>ten" "--step \"ten\" is not a finite number"
  count_zero "--forward<SEMI>shift.cal<SEMI>--count<SEMI>0<SEMI>2" "--count \"0\" is not a whole number of at least 1"
  scale_zero "--forward<SEMI>shift.cal<SEMI>--scale<SEMI>0" "--scale must not be 0"
  format "--forward<SEMI>shift.cal<SEMI>--format<SEMI>xml" "--format"
  max_nodes "--forward<SEMI>shift.cal<SEMI>--max-nodes<SEMI>0" "--max-nodes: \"0\" is not a whole number of at least 1"
)
list(LENGTH _table_usage _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 3)
  math(EXPR _j "${_i} + 1")
  math(EXPR _k "${_i} + 2")
  list(GET _table_usage ${_i} _name)
  list(GET _table_usage ${_j} _args)
  list(GET _table_usage ${_k} _message)
  string(REPLACE "<SEMI>" ";" _args "${_args}")
  tool_case(table_usage_${_name} ARGS table ${_args} EXIT 2
    STDERR_MATCH "^motorcal: [^\n]*${_message}[^\n]*\nrun 'motorcal table --help'\n$")
endforeach()

# The README's --verify example on the demo's result, as shown there: at the
# pitch D is the in-cell error and within 1.5 times E/2; at a quarter of it
# the nodes on the cell edges hold one side's correction, and D = E.
tool_case(table_verify_demo SHELL [[set -e
"$MOTORCAL" demo --out motorcal-demo > /dev/null
"$MOTORCAL" table --backward motorcal-demo/backward.cal --verify -o table.csv
"$MOTORCAL" table --backward motorcal-demo/backward.cal --step 2500 --verify -o table.csv]]
  STDERR_MATCH "^motorcal: table: 21 x 21 nodes from \\(0, 0\\) to \\(200000, 200000\\), step \\(10000, 10000\\): the largest rectangle of nodes inside the calibrated cells\nmotorcal: verify: interpolation 0\\.155167 at \\(145000, 45000\\)\; edge step 0\\.258976 at \\(55000, 40000\\)\nmotorcal: verify: D is within 1\\.5 times E/2 = 0\\.129488, below which no table gets next to a cell edge: a finer step no longer helps\; unless the calibration came from a fitted grid, calibrate --fit takes most of the edge step away\nmotorcal: table: 81 x 81 nodes from \\(0, 0\\) to \\(200000, 200000\\), step \\(2500, 2500\\): the largest rectangle of nodes inside the calibrated cells\nmotorcal: verify: interpolation 0\\.258976 at \\(55000, 40000\\)\; edge step 0\\.258976 at \\(55000, 40000\\)\nmotorcal: verify: D is above 1\\.5 times E/2 = 0\\.129488: a finer step brings the table closer, unless D lies on a cell edge through the table's nodes, which hold the correction of one side only\n$")
