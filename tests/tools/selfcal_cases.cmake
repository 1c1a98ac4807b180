# The self-calibration command (selfcal). Included from CMakeLists.txt,
# whose tool_case() it uses.
#
# Fixtures in data/selfcal/, written by its make_views.py (see there): a
# 7 x 7 plate at pitch 10 whose marks (truth7.grid) lie off design7.grid by
# about 0.015 RMS, 50 urad out of square and 20 ppm differential scale
# (x +10, y -10 ppm), with no mean, rotation or isotropic scale; read
# without noise and placed exactly through a linear stage of scale x
# +100 ppm, y -50 ppm and orthogonality 30 urad about the plate's centre:
# placed7.grid, turned7.grid, moved7.grid (one pitch along +x). The model
# holds to the stage's gradient times the plate's errors (about 3e-6), and
# the files round to 5e-7: the plate comes back to 1e-5, the linear terms
# to 0.01 ppm or urad. turned7_missing.grid misses mark (row 2, column 3);
# moved7_wild.grid has mark (row 4, column 4) moved by 0.3 in x; half7.grid
# is the plate turned by 180 degrees.

set(_selfcal_views --design selfcal/design7.grid --placed selfcal/placed7.grid
  --turned selfcal/turned7.grid --moved selfcal/moved7.grid)
set(_selfcal_linear_keys "offset rotation_urad scale_x_ppm scale_y_ppm orthogonality_urad")

# ------------------------------------------------------------ usage

tool_case(help_lists_selfcal ARGS --help ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "\n  fit +Fit [^\n]*\n  selfcal +Tell a grid plate's own errors from the stage's")
tool_case(help_selfcal ARGS selfcal --help ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "Usage: motorcal selfcal \\[OPTIONS\\]" "--move COLUMNS ROWS" "--scale-ppm S"
               "motorcal calibrate --design PLATE.grid --motor PLACED.grid"
               "referred to the plate's nominal scale")
# Without a turn among the views the plate is undetermined.
tool_case(selfcal_needs_a_turn EXIT 1
  ARGS selfcal --design selfcal/design7.grid --placed selfcal/placed7.grid
  --moved selfcal/moved7.grid -o p.grid
  STDERR_MATCH "^motorcal: cannot self-calibrate selfcal/placed7.grid and selfcal/moved7.grid against selfcal/design7.grid: the views do not determine plate and stage \\(degenerate set of views\\): no view is turned against the others\n$")
tool_case(selfcal_needs_a_move EXIT 1
  ARGS selfcal --design selfcal/design7.grid --view selfcal/placed7.grid 0 0 0
  --view selfcal/turned7.grid 90 0 0 --view selfcal/half7.grid 180 0 0 -o p.grid
  STDERR_MATCH ": the views do not determine plate and stage \\(degenerate set of views\\): no view is moved against the others\n$")
tool_case(selfcal_needs_two_views EXIT 2
  ARGS selfcal --design selfcal/design7.grid --placed selfcal/placed7.grid -o p.grid
  STDERR_MATCH "^motorcal: selfcal needs at least two views" "run 'motorcal selfcal --help'\n")
tool_case(selfcal_move_without_moved EXIT 2
  ARGS selfcal --design selfcal/design7.grid --placed selfcal/placed7.grid
  --turned selfcal/turned7.grid --view selfcal/moved7.grid 0 1 0 --move 1 0 -o p.grid
  STDERR_MATCH "^motorcal: --move is the --moved view's move" "run 'motorcal selfcal --help'\n")
foreach(bad "45 0 0" "90 1.5 0" "90 0 x")
  string(REPLACE " " "_" tag "${bad}")
  string(REPLACE "." "p" tag "${tag}")
  separate_arguments(view UNIX_COMMAND "${bad}")
  tool_case(selfcal_view_${tag} EXIT 2 ARGS selfcal ${_selfcal_views} -o p.grid
    --view selfcal/half7.grid ${view}
    STDERR_MATCH "^motorcal: --view takes FILE TURN COLUMNS ROWS, " "run 'motorcal selfcal --help'\n")
endforeach()
tool_case(selfcal_view_three_values EXIT 2 ARGS selfcal ${_selfcal_views} -o p.grid
  --view selfcal/half7.grid 180 0 STDERR_MATCH "--view" "run 'motorcal selfcal --help'\n")
tool_case(selfcal_output_is_view EXIT 2 ARGS selfcal ${_selfcal_views} -o ./selfcal/moved7.grid
  STDERR_MATCH "^motorcal: -o ./selfcal/moved7.grid is the grid file selfcal/moved7.grid\; it is not overwritten\n"
  FILE_EQUAL selfcal/moved7.grid selfcal/moved7.grid)
foreach(bad "1.5 0" "x 0" "0 0")
  string(REPLACE " " "_" tag "${bad}")
  string(REPLACE "." "p" tag "${tag}")
  separate_arguments(move UNIX_COMMAND "${bad}")
  tool_case(selfcal_move_${tag} EXIT 2 ARGS selfcal ${_selfcal_views} -o p.grid --move ${move}
    STDERR_MATCH "^motorcal: --move " "run 'motorcal selfcal --help'\n")
endforeach()
tool_case(selfcal_move_one_number EXIT 2 ARGS selfcal ${_selfcal_views} -o p.grid --move 1
  STDERR_MATCH "--move" "run 'motorcal selfcal --help'\n")
foreach(bad much 1e5 -1e300 inf)
  tool_case(selfcal_scale_${bad} EXIT 2 ARGS selfcal ${_selfcal_views} -o p.grid --scale-ppm ${bad}
    STDERR_MATCH "S must be a number of ppm, \\|S\\| < 1e5")
endforeach()
tool_case(selfcal_outlier_zero EXIT 2 ARGS selfcal ${_selfcal_views} -o p.grid --outlier 0
  STDERR_MATCH "K must be a positive number or inf")
tool_case(selfcal_floor_negative EXIT 2 ARGS selfcal ${_selfcal_views} -o p.grid --floor -1
  STDERR_MATCH "D must be a number >= 0")

# ------------------------------------------------------------ the solve

set(_tiny "(0|-?[0-9.]+e-[0-9]+)")
tool_case(selfcal_text ARGS selfcal ${_selfcal_views} -o plate.grid SETUP selfcal_plate
  STDERR_EMPTY ANY_STDOUT
  STDOUT_MATCH "^plate +7 x 7 marks, selfcal/design7.grid\; moved view moved by 1 column, 0 rows \\(found from its marks\\)\;"
               "\nplaced +selfcal/placed7.grid: 49 used, 0 missing, 0 flagged\; offset [^\n]*\; residual RMS ${_tiny}\n"
               "\nturned +selfcal/turned7.grid: 49 used, 0 missing, 0 flagged\;"
               "\nmoved +selfcal/moved7.grid: 49 used, 0 missing, 0 flagged\;"
               "\nplate +errors largest 0.033[0-9]*, RMS 0.014[0-9]*\; orthogonality (49.99|50.00)[0-9]* urad \\(positive: axes close in\\), differential scale (39.99|40.00)[0-9]* ppm"
               "\nplate +uncertainty RMS ${_tiny}, largest ${_tiny} \\(standard, of each mark's error\\)\; noise propagation ratio 0.[0-9]+\n"
               "\nstage +offset [^\n]*, rotation ${_tiny} urad, scale x (99.99|100.00)[0-9]* y -(49.99|50.00)[0-9]* ppm, orthogonality (29.99|30.00)[0-9]* urad\n"
               "\nscale +the stage's overall scale is referred to the plate's nominal scale"
               "\nnoise +${_tiny} \\(one coordinate of one reading\\)\n"
               "\nwritten +plate.grid: 7 x 7 points, the plate's marks in the placed view's frame\n$")
# The plate written is the truth, up to where the gauge puts it: against
# truth7.grid it has no linear terms but an offset, and nothing after them.
tool_case(selfcal_plate_is_truth NEEDS selfcal_plate ANY_STDOUT
  SHELL [[exec "$MOTORCAL" report --design selfcal/truth7.grid --motor plate.grid --smooth off --outlier inf --json]]
  JSON_RANGE linear.offset.0 -0.001 0.001 linear.offset.1 -0.001 0.001
             linear.rotation_urad -0.01 0.01 linear.scale_x_ppm -0.01 0.01
             linear.scale_y_ppm -0.01 0.01 linear.orthogonality_urad -0.01 0.01
             residual_after_linear.max 0 1e-5)
tool_case(selfcal_plate_calibrates NEEDS selfcal_plate STDERR_EMPTY
  ARGS calibrate --design plate.grid --motor selfcal/placed7.grid --forward f.cal --backward b.cal
  ANY_STDOUT STDOUT_MATCH "\ncells     36, 0 failed\nforward   f.cal: 36 records written\n")
# Against the plate, the placed view is the stage alone: its linear terms
# and nothing after them (against the nominal design, the plate's 0.03).
tool_case(selfcal_plate_leaves_the_stage NEEDS selfcal_plate ANY_STDOUT
  ARGS report --design plate.grid --motor selfcal/placed7.grid --smooth off --outlier inf --json
  JSON_RANGE linear.scale_x_ppm 99.99 100.01 linear.scale_y_ppm -50.01 -49.99
             linear.orthogonality_urad 29.99 30.01 residual_after_linear.max 0 1e-5)
tool_case(selfcal_json ARGS selfcal ${_selfcal_views} -o plate.grid --json STDERR_EMPTY ANY_STDOUT
  JSON_MEMBERS . "plate_error plate_uncertainty noise_propagation_ratio plate_linear stage_linear residual_rms noise_estimate scale_from_plate views"
  JSON_MEMBERS plate_error "max rms"
  JSON_MEMBERS plate_uncertainty "rms max per_node"
  JSON_LENGTH plate_uncertainty.per_node 49 plate_uncertainty.per_node.48 2
  JSON_MEMBERS plate_linear "${_selfcal_linear_keys}"
  JSON_MEMBERS stage_linear "${_selfcal_linear_keys}"
  JSON_MEMBERS residual_rms "placed turned moved"
  JSON_MEMBERS views.0 "name turn_degrees move offset rotation_urad residual_rms flagged missing"
  JSON_LENGTH views 3 views.2.offset 2
  JSON_EQUAL scale_from_plate ON views.0.flagged "[]" views.1.missing "[]"
             views.0.name placed views.1.name turned views.2.name moved
             views.1.turn_degrees 90 views.2.move.0 1 views.2.move.1 0
  JSON_RANGE plate_linear.orthogonality_urad 49.99 50.01
             plate_linear.scale_x_ppm 19.99 20.01 plate_linear.scale_y_ppm -20.01 -19.99
             stage_linear.scale_x_ppm 99.99 100.01 stage_linear.scale_y_ppm -50.01 -49.99
             stage_linear.orthogonality_urad 29.99 30.01
             stage_linear.rotation_urad -1e-6 1e-6
             residual_rms.placed 0 1e-5 residual_rms.turned 0 1e-5 residual_rms.moved 0 1e-5
             noise_estimate 0 1e-5 views.1.rotation_urad -0.01 0.01
             plate_uncertainty.rms 0 1e-5 plate_uncertainty.max 0 1e-5
             plate_uncertainty.per_node.0.0 0 1e-5 noise_propagation_ratio 0.3 2
  FILE_MATCH plate.grid "^ROW_COUNT,7\nCOL_COUNT,7\n")
# The stage's isotropic scale from outside: 25 ppm more on the stage (it
# was +25, now +50), 25 ppm less on the plate; its squareness unchanged.
tool_case(selfcal_scale_ppm ARGS selfcal ${_selfcal_views} -o plate.grid --json --scale-ppm 50
  ANY_STDOUT
  JSON_EQUAL scale_from_plate OFF
  JSON_RANGE stage_linear.scale_x_ppm 124.99 125.01 stage_linear.scale_y_ppm -25.01 -24.99
             stage_linear.orthogonality_urad 29.99 30.01
             plate_linear.scale_x_ppm -5.01 -4.99 plate_linear.scale_y_ppm -45.01 -44.99)
tool_case(selfcal_scale_ppm_text ARGS selfcal ${_selfcal_views} -o plate.grid --scale-ppm 50
  ANY_STDOUT STDOUT_MATCH "\nscale +the stage's overall scale set to 50 ppm by --scale-ppm\n")
# A missed mark and a wild one: left out, named, the rest still solves.
tool_case(selfcal_missing_and_flagged
  ARGS selfcal --design selfcal/design7.grid --placed selfcal/placed7.grid
  --turned selfcal/turned7_missing.grid --moved selfcal/moved7_wild.grid -o plate.grid --json
  ANY_STDOUT
  JSON_EQUAL views.1.missing.0.0 2 views.1.missing.0.1 3 views.0.missing "[]" views.2.missing "[]"
             views.2.flagged.0.row 4 views.2.flagged.0.column 4
  JSON_LENGTH views.1.missing 1 views.2.flagged 1 views.0.flagged 0 views.1.flagged 0
  JSON_RANGE views.2.flagged.0.residual.0 0.2 0.4
             stage_linear.orthogonality_urad 29.99 30.01 plate_linear.orthogonality_urad 49.99 50.01)
tool_case(selfcal_missing_and_flagged_text
  ARGS selfcal --design selfcal/design7.grid --placed selfcal/placed7.grid
  --turned selfcal/turned7_missing.grid --moved selfcal/moved7_wild.grid -o plate.grid
  ANY_STDOUT
  STDOUT_MATCH "\nturned +selfcal/turned7_missing.grid: 48 used, 1 missing, 0 flagged\;[^\n]*\nmissing +turned mark \\(row 2, column 3\\)\n"
               "\nmoved +selfcal/moved7_wild.grid: 48 used, 0 missing, 1 flagged\;[^\n]*\nflagged +moved mark \\(row 4, column 4\\): residual 0.3")

# ------------------------------------------------------------ refused

# The shorthands are the general views: bit for bit the same plate and the
# same JSON (but the views' names).
set(_selfcal_general --design selfcal/design7.grid --view selfcal/placed7.grid 0 0 0
  --view selfcal/turned7.grid 90 0 0 --view selfcal/moved7.grid 0 1 0)
set(_selfcal_unnamed [[sed -E 's/"(placed|turned|moved|view [0-9]+)"/"V"/g']])
list(JOIN _selfcal_views " " _views_text)
list(JOIN _selfcal_general " " _general_text)
tool_case(selfcal_shorthands_are_views SHELL "
  \"$MOTORCAL\" selfcal ${_views_text} --move 1 0 -o a.grid --json | ${_selfcal_unnamed} > a.json &&
  \"$MOTORCAL\" selfcal ${_general_text} -o b.grid --json | ${_selfcal_unnamed} > b.json &&
  \"$MOTORCAL\" selfcal ${_views_text} -o c.grid --json | ${_selfcal_unnamed} > c.json &&
  cmp a.grid b.grid && cmp a.json b.json && cmp a.grid c.grid && cmp a.json c.json")
# Four views (a half turn added), and a second run of the placed view: the
# plate is still the truth, the half-turned view named by its turn.
tool_case(selfcal_four_views SETUP selfcal_four
  ARGS selfcal ${_selfcal_views} --view selfcal/half7.grid 180 0 0
  --view selfcal/placed7.grid 0 0 0 -o plate.grid --json
  ANY_STDOUT STDERR_EMPTY
  JSON_LENGTH views 5
  JSON_EQUAL views.3.name "view 1" views.3.turn_degrees 180 views.3.move.0 0 views.3.move.1 0
             views.4.name "view 2"
  JSON_RANGE plate_linear.orthogonality_urad 49.99 50.01
             stage_linear.orthogonality_urad 29.99 30.01
             views.3.residual_rms 0 1e-5 noise_propagation_ratio 0.3 2)
tool_case(selfcal_four_views_plate_is_truth NEEDS selfcal_four ANY_STDOUT
  ARGS report --design selfcal/truth7.grid --motor plate.grid --smooth off --outlier inf --json
  JSON_RANGE linear.rotation_urad -0.01 0.01 linear.orthogonality_urad -0.01 0.01
             residual_after_linear.max 0 1e-5)
tool_case(selfcal_views_text
  ARGS selfcal --design selfcal/design7.grid --view selfcal/placed7.grid 0 0 0
  --view selfcal/turned7.grid 90 0 0 --view selfcal/half7.grid 180 0 0
  --view selfcal/moved7.grid 0 1 0 -o plate.grid
  ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "^plate +7 x 7 marks, selfcal/design7.grid\\; 4 views\\;"
               "\nview 3 +selfcal/half7.grid \\(turned 180 degrees, moved by 0 columns, 0 rows\\): 49 used,")
# A half turn cannot tell the plate's squareness from the stage's (it maps
# a linear error onto itself): with a move, still undetermined.
tool_case(selfcal_half_turn_alone_is_degenerate EXIT 1
  ARGS selfcal --design selfcal/design7.grid --view selfcal/placed7.grid 0 0 0
  --view selfcal/half7.grid 180 0 0 --view selfcal/moved7.grid 0 1 0 -o plate.grid
  STDERR_MATCH ": the views do not determine plate and stage \\(degenerate set of views\\)\n$")

# ------------------------------------------------------------ refused

# Views that do not fit their roles: one line naming the view and what its
# marks fit, nothing written.
set(_selfcal_prefix "^motorcal: cannot self-calibrate [^\n]* against selfcal/design7.grid: a view's marks do not fit its turn and move: ")
tool_case(selfcal_wrong_move EXIT 1 ARGS selfcal ${_selfcal_views} -o plate.grid --move 2 0
  STDERR_MATCH "${_selfcal_prefix}the moved view selfcal/moved7.grid, its marks lie moved by 1 column and 0 rows against the other views, not by 2 columns and 0 rows\n$")
tool_case(selfcal_move_across_the_plate EXIT 1 ARGS selfcal ${_selfcal_views} -o plate.grid --move 7 0
  STDERR_MATCH "${_selfcal_prefix}the moved view selfcal/moved7.grid, its marks lie moved by 1 column and 0 rows against the other views, not by 7 columns and 0 rows\n$")
tool_case(selfcal_placed_and_moved_swapped EXIT 1
  ARGS selfcal --design selfcal/design7.grid --placed selfcal/moved7.grid
  --turned selfcal/turned7.grid --moved selfcal/placed7.grid --move 1 0 -o plate.grid
  STDERR_MATCH "${_selfcal_prefix}the placed view selfcal/moved7.grid, its marks lie moved by 1 column and 0 rows against the other views, not by 0 columns and 0 rows\n$")
tool_case(selfcal_one_file_three_times EXIT 1
  ARGS selfcal --design selfcal/design7.grid --placed selfcal/placed7.grid
  --turned selfcal/placed7.grid --moved selfcal/placed7.grid -o plate.grid
  STDERR_MATCH "${_selfcal_prefix}the turned view selfcal/placed7.grid, its marks fit a turn of 0 degrees, not 90\n$")
tool_case(selfcal_half_turn_stated_wrong EXIT 1
  ARGS selfcal ${_selfcal_views} --view selfcal/half7.grid 90 0 0 -o plate.grid
  STDERR_MATCH "${_selfcal_prefix}view 1 \\(selfcal/half7.grid\\), its marks fit a turn of 180 degrees, not 90\n$")
# The plate's true marks are no square lattice of one pitch.
tool_case(selfcal_design_not_lattice EXIT 1
  ARGS selfcal --design selfcal/truth7.grid --placed selfcal/placed7.grid
  --turned selfcal/turned7.grid --moved selfcal/moved7.grid -o plate.grid
  STDERR_MATCH ": the design grid is not a square lattice of one pitch\n$")
tool_case(selfcal_size_mismatch EXIT 1
  ARGS selfcal --design design3.grid --placed selfcal/placed7.grid --turned selfcal/turned7.grid
  --moved selfcal/moved7.grid -o plate.grid
  STDERR_MATCH "^motorcal: selfcal/placed7.grid: 7 x 7 points do not match design3.grid: 3 x 3\n$")
tool_case(selfcal_unwritable ARGS selfcal ${_selfcal_views} -o nodir/p.grid EXIT 1 ANY_STDOUT
  STDERR_MATCH "^motorcal: cannot write nodir/p.grid: No such file or directory\n$")
