# The grid-fit commands (report, fit, calibrate --fit) and the grid-fit
# report unit behind them. Included from CMakeLists.txt, whose tool_case()
# it uses.

add_executable(fit_report_test fit_report_test.cpp)
target_link_libraries(fit_report_test PRIVATE motorcal_report motorcal_warnings GTest::gtest_main)
target_compile_options(fit_report_test PRIVATE -ffp-contract=off)
target_include_directories(fit_report_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/grid_fit)
gtest_discover_tests(fit_report_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
add_executable(result_pair_test result_pair_test.cpp)
target_link_libraries(result_pair_test PRIVATE motorcal_report motorcal_warnings GTest::gtest_main)
target_compile_options(result_pair_test PRIVATE -ffp-contract=off)
gtest_discover_tests(result_pair_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

# Fixtures in data/fit/, all 7 x 7 (rows and columns at 0, 10, ..., 60;
# pitch 10): design7.grid is the design; affine7.grid is it mapped exactly
# by (x, y) -> (1.5 + 1.0001 x + 0.00002 y, -2 + 0.99995 y), every value
# exact in six decimals. Its linear terms by hand: offset (1.5, -2),
# rotation 0 (the image of the x axis, (1.0001, 0), lies along x), scale x
# 100 ppm, scale y (hypot(0.00002, 0.99995) - 1) 1e6 = -49.99979999 ppm,
# orthogonality atan(0.00002 / 0.99995) 1e6 = +20.00100005 urad (the image
# of the y axis leans towards x: the axes close in). moved7.grid is
# affine7.grid with mark (row 2, column 5) moved by (0.4, -0.3); nan7.grid
# has "nan,nan" at (row 3, column 3); plate7.grid has all three of these
# and a "0,0" placeholder at (row 4, column 1) (true place (11.5018,
# 37.998)), which is set aside as missing.
# rotated7.grid is the design scaled by 1.0001 in x and 0.99995 in y, turned
# by 200 urad and shifted by (1.5, -2), rounded to six decimals (5e-7, which
# moves the terms by less than 0.01 ppm or urad). run_a.grid and run_b.grid
# are two runs: affine7.grid plus and minus (0.001, 0.002), a drift of the
# plate that the alignment takes out: run drifts (0.001, 0.002) and
# (-0.001, -0.002), no rotation, their mean affine7.grid and repeatability
# rounding. run_c.grid is affine7.grid with mark (row 4, column 2) read 4
# too far in x, (row 0, column 6) missed and a "0,0" at (row 6, column 0):
# with run_a and run_b its wild reading is flagged (residual (4, 0)), the
# others listed as missing, and no mark is lost.
# turned7.grid is the design turned by 400 urad and moved by (2.5, -1.25),
# to six decimals, with mark (row 3, column 3), the centroid, moved a further
# 0.49 along x: flagged and left out of the rigid fit, it lies 0.49 from the
# moved design; kept in (--outlier inf) it moves the centroid by 0.49 / 49
# and lies 0.48 from it.
# sparse3.grid is a 3 x 3 grid with only two marks. A fit of an exactly
# affine plate leaves rounding: figures that are 0 by the truth are checked
# to 1e-9 (lengths, edge steps) or 1e-6 (ppm, urad).

set(_fit_json_keys "rows columns runs unit missing flagged flagged_readings missing_readings placeholders linear residual_after_linear fit noise_estimate repeatability run_drift edge_step between_nodes outlier_threshold floor")

# ------------------------------------------------------------ usage

tool_case(help_lists_fit_commands ARGS --help ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "\n  report +Fit the marks of a grid plate" "\n  fit +Fit the marks of a grid plate and write")
tool_case(help_report ARGS report --help ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "Usage: motorcal report \\[OPTIONS\\]" "--motor FILE" "--json" "--plot FILE.svg"
               "--smooth auto\\|off\\|VALUE" "positive\nwhen the axes close in" "in the grid files' unit")
tool_case(help_fit ARGS fit --help ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "Usage: motorcal fit \\[OPTIONS\\]" "--remove-mounting" "--design-out FILE" "--no-fill"
               "\\(orthogonality positive: axes close in\\)")
tool_case(help_calibrate_fit ARGS calibrate --help ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "--fit" "--strict" "--outlier K" "flagged   mark \\(row R, column C\\): residual DX DY")
tool_case(report_needs_motor ARGS report --design fit/design7.grid EXIT 2
  STDERR_MATCH "--motor is required" "run 'motorcal report --help'\n")
tool_case(report_smooth_word ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --smooth fast EXIT 2 STDERR_MATCH "--smooth takes auto, off or a positive number")
tool_case(report_smooth_negative ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --smooth -1 EXIT 2 STDERR_MATCH "--smooth takes auto, off or a positive number")
tool_case(report_outlier_zero ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --outlier 0 EXIT 2 STDERR_MATCH "K must be a positive number or inf")
tool_case(report_floor_negative ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --floor -1 EXIT 2 STDERR_MATCH "D must be a number >= 0")
tool_case(report_plot_stdout ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --plot - EXIT 2 STDERR_MATCH "--plot needs a file: the report goes to standard output")
tool_case(report_plot_is_grid ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --plot ./fit/affine7.grid EXIT 2
  STDERR_MATCH "^motorcal: --plot ./fit/affine7.grid is the grid file fit/affine7.grid\; it is not overwritten\n"
  FILE_EQUAL fit/affine7.grid fit/affine7.grid)
tool_case(fit_needs_output ARGS fit --design fit/design7.grid --motor fit/affine7.grid EXIT 2
  STDERR_MATCH "--output is required" "run 'motorcal fit --help'\n")
tool_case(fit_mounting_needs_design_out ARGS fit --design fit/design7.grid --motor fit/affine7.grid
  -o f.grid --remove-mounting EXIT 2
  STDERR_MATCH "^motorcal: --remove-mounting needs --design-out FILE\n")
tool_case(fit_design_out_needs_mounting ARGS fit --design fit/design7.grid --motor fit/affine7.grid
  -o f.grid --design-out d.grid EXIT 2
  STDERR_MATCH "^motorcal: --design-out is written only with --remove-mounting or --refine K > 1\n")
tool_case(fit_output_is_motor ARGS fit --design fit/design7.grid --motor fit/run_a.grid
  --motor fit/run_b.grid -o ./fit/run_b.grid EXIT 2
  STDERR_MATCH "^motorcal: -o ./fit/run_b.grid is the grid file fit/run_b.grid\; it is not overwritten\n"
  FILE_EQUAL fit/run_b.grid fit/run_b.grid)
tool_case(fit_design_out_is_design ARGS fit --design fit/design7.grid --motor fit/affine7.grid
  -o f.grid --remove-mounting --design-out fit/design7.grid EXIT 2
  STDERR_MATCH "^motorcal: --design-out fit/design7.grid is the grid file fit/design7.grid\; it is not overwritten\n"
  FILE_EQUAL fit/design7.grid fit/design7.grid)
tool_case(fit_outputs_one_file ARGS fit --design fit/design7.grid --motor fit/affine7.grid
  -o f.grid --remove-mounting --design-out ./f.grid EXIT 2
  STDERR_MATCH "^motorcal: -o f.grid and --design-out ./f.grid name one file")
tool_case(calibrate_smooth_word ARGS calibrate --design fit/design7.grid --motor fit/affine7.grid
  --forward f.cal --backward b.cal --fit --smooth much EXIT 2
  STDERR_MATCH "--smooth takes auto, off or a positive number" "run 'motorcal calibrate --help'\n")

# ------------------------------------------------------------ report

# An exactly affine plate: the linear terms by hand (see above), nothing
# left after them, nothing flagged.
tool_case(report_affine_json ARGS report --design fit/design7.grid --motor fit/affine7.grid --json
  STDERR_EMPTY ANY_STDOUT
  JSON_MEMBERS . "${_fit_json_keys}"
  JSON_MEMBERS linear "offset rotation_urad scale_x_ppm scale_y_ppm orthogonality_urad"
  JSON_MEMBERS fit "smoothing effective_parameters residual_rms"
  JSON_MEMBERS fit.smoothing "dx dy"
  JSON_MEMBERS residual_after_linear "max rms"
  JSON_MEMBERS edge_step "raw fitted"
  JSON_EQUAL rows 7 columns 7 runs 1 missing "[]" flagged "[]" outlier_threshold 5
             flagged_readings "[]" missing_readings "[]" placeholders "[]" run_drift "[]"
  JSON_TYPE repeatability NULL fit.smoothing.dx ARRAY
  JSON_RANGE linear.offset.0 1.499999999 1.500000001
             linear.offset.1 -2.000000001 -1.999999999
             linear.rotation_urad -1e-6 1e-6
             linear.scale_x_ppm 99.999999 100.000001
             linear.scale_y_ppm -49.999801 -49.999799
             linear.orthogonality_urad 20.000999 20.001001
             residual_after_linear.max 0 1e-9
             residual_after_linear.rms 0 1e-9
             fit.residual_rms 0 1e-9
             noise_estimate 0 1e-9
             edge_step.raw 0 1e-9
             edge_step.fitted 0 1e-9
             floor 0.000999999 0.001000001)
tool_case(report_plate_text ARGS report --design fit/design7.grid --motor fit/plate7.grid
  STDERR_EMPTY ANY_STDOUT
  STDOUT_MATCH "^grid +7 x 7 marks, 1 run\; lengths in the grid files' unit\n"
               "\ndesign +fit/design7.grid \\(pitch 10\\)\nmotor +fit/plate7.grid\n"
               "\nmarks +49: 46 used, 2 missing, 1 flagged\n"
               "\nmissing +mark \\(row 3, column 3\\)\n"
               "\nmissing +mark \\(row 4, column 1\\): a placeholder \\(0,0 or a point read at several marks\\), set aside\n"
               "\nflagged +mark \\(row 2, column 5\\): residual 0.4 -0.3\n"
               "\noffset +1.5 -2\n"
               "\nrotation +(0|-?[0-9.]+e-[0-9]+) urad\n"
               "\nscale +x 100 ppm, y -49.9998 ppm\n"
               "\northogonality +20.001 urad \\(positive: axes close in\\)\n"
               "\nafter linear +largest (0|[0-9.]+e-[0-9]+), RMS (0|[0-9.]+e-[0-9]+)\n"
               "\nnoise +(0|[0-9.]+e-[0-9]+) \\(one coordinate of one mark"
               "\nsmoothing +cross-validation: dx [^\n]+ along x, [^\n]+ along y\; dy "
               "\nedge step +raw 0.2[0-9]*, fitted (0|[0-9.]+e-[0-9]+) "
               "\nremains +RMS (0|[0-9.]+e-[0-9]+) ")
# One run: no repeatability line.
tool_case(report_one_run_no_repeatability ARGS report --design fit/design7.grid --motor fit/affine7.grid
  ANY_STDOUT STDOUT_MATCH "^[^\n]*1 run\;" "\nedge step [^\n]*\nbetween nodes [^\n]*\nrefinement +none needed: [^\n]*\nremains [^\n]*\n$")
tool_case(report_plate_json ARGS report --design fit/design7.grid --motor fit/plate7.grid --json
  STDERR_EMPTY ANY_STDOUT
  JSON_MEMBERS . "${_fit_json_keys}"
  JSON_MEMBERS flagged.0 "row column residual" placeholders.0 "run row column"
  JSON_EQUAL missing.0.0 3 missing.0.1 3 missing.1.0 4 missing.1.1 1 flagged.0.row 2
             flagged.0.column 5 placeholders.0.run 1 placeholders.0.row 4 placeholders.0.column 1
             flagged_readings "[]" missing_readings "[]"
  JSON_LENGTH flagged 1 missing 2 placeholders 1
  JSON_RANGE flagged.0.residual.0 0.399999999 0.400000001
             flagged.0.residual.1 -0.300000001 -0.299999999
             linear.offset.0 1.499999999 1.500000001
             linear.offset.1 -2.000000001 -1.999999999
             linear.rotation_urad -1e-6 1e-6
             linear.scale_x_ppm 99.999999 100.000001
             linear.orthogonality_urad 20.000999 20.001001
             edge_step.raw 0.01 1e9
             edge_step.fitted 0 1e-9)
# Two runs: the drift between them taken out (see above), their mean the
# affine plate, the repeatability what is left: rounding.
tool_case(report_two_runs ARGS report --design fit/design7.grid --motor fit/run_a.grid
  --motor fit/run_b.grid STDERR_EMPTY ANY_STDOUT
  STDOUT_MATCH "^grid +7 x 7 marks, 2 runs\;" "\nmotor +fit/run_a.grid\nmotor +fit/run_b.grid\n"
               "\nmarks +49: 49 used, 0 missing, 0 flagged\n"
               "\nscale +x 100 ppm, y -49.9998 ppm\n"
               "\ndrift +run 1: offset 0.001 0.002, rotation (0|-?[0-9.]+e-[0-9]+) urad\n"
               "drift +run 2: offset -0.001 -0.002, rotation (0|-?[0-9.]+e-[0-9]+) urad\n"
               "repeatability +largest (0|[0-9.]+e-1[0-9]), RMS (0|[0-9.]+e-1[0-9]) ")
tool_case(report_two_runs_json ARGS report --design fit/design7.grid --motor fit/run_a.grid
  fit/run_b.grid --json ANY_STDOUT
  JSON_MEMBERS repeatability "max rms per_node" run_drift.0 "run offset rotation_urad"
  JSON_EQUAL runs 2 run_drift.0.run 1 run_drift.1.run 2 flagged_readings "[]"
  JSON_LENGTH repeatability.per_node 49 repeatability.per_node.48 2 run_drift 2
  JSON_RANGE repeatability.max 0 1e-12
             repeatability.rms 0 1e-12
             run_drift.0.offset.0 0.000999999 0.001000001
             run_drift.0.offset.1 0.001999999 0.002000001
             run_drift.1.offset.0 -0.001000001 -0.000999999
             run_drift.1.offset.1 -0.002000001 -0.001999999
             run_drift.0.rotation_urad -1e-6 1e-6
             linear.scale_x_ppm 99.999999 100.000001)
# Three runs, one with a wild reading, a missed mark and a placeholder:
# each named by run, no mark lost, the drift as in two runs.
tool_case(report_three_runs ARGS report --design fit/design7.grid --motor fit/run_a.grid
  --motor fit/run_b.grid --motor fit/run_c.grid STDERR_EMPTY ANY_STDOUT
  STDOUT_MATCH "\nmarks +49: 49 used, 0 missing, 0 flagged\n"
               "\nrun 3 +reading \\(row 4, column 2\\) flagged: residual 4 (0|-?[0-9.]+e-[0-9]+)\n"
               "run 3 +reading \\(row 0, column 6\\) missing\n"
               "run 3 +reading \\(row 6, column 0\\) set aside: a placeholder \\(0,0 or a point read at several marks\\)\n"
               "\ndrift +run 1: offset 0.001 0.002, rotation (0|-?[0-9.]+e-[0-9]+) urad\n"
               "drift +run 2: offset -0.001 -0.002, rotation (0|-?[0-9.]+e-[0-9]+) urad\n"
               "drift +run 3: offset (0|-?[0-9.]+e-[0-9]+) (0|-?[0-9.]+e-[0-9]+), rotation ")
tool_case(report_three_runs_json ARGS report --design fit/design7.grid --motor fit/run_a.grid
  --motor fit/run_b.grid --motor fit/run_c.grid --json STDERR_EMPTY ANY_STDOUT
  JSON_MEMBERS flagged_readings.0 "run row column residual" missing_readings.0 "run row column"
  JSON_EQUAL flagged_readings.0.run 3 flagged_readings.0.row 4 flagged_readings.0.column 2
             missing_readings.0.run 3 missing_readings.0.row 0 missing_readings.0.column 6
             missing_readings.1.run 3 missing_readings.1.row 6 missing_readings.1.column 0
             placeholders.0.run 3 placeholders.0.row 6 placeholders.0.column 0
             missing "[]" flagged "[]"
  JSON_LENGTH flagged_readings 1 missing_readings 2 placeholders 1 run_drift 3
  JSON_RANGE flagged_readings.0.residual.0 3.999999999 4.000000001
             flagged_readings.0.residual.1 -1e-9 1e-9
             run_drift.2.offset.0 -1e-9 1e-9 run_drift.2.offset.1 -1e-9 1e-9
             repeatability.max 0 1e-12)
# A turned plate: 200 urad, to the six decimals of the file.
tool_case(report_rotated_json ARGS report --design fit/design7.grid --motor fit/rotated7.grid --json
  ANY_STDOUT
  JSON_RANGE linear.rotation_urad 199.99 200.01 linear.scale_x_ppm 99.99 100.01
             linear.scale_y_ppm -50.01 -49.99 linear.orthogonality_urad -0.01 0.01
             linear.offset.0 1.499999 1.500001 linear.offset.1 -2.000001 -1.999999)
# --smooth off keeps the marks: no noise estimate, no smoothing.
tool_case(report_smooth_off ARGS report --design fit/design7.grid --motor fit/moved7.grid
  --smooth off --json ANY_STDOUT
  JSON_TYPE noise_estimate NULL
  JSON_EQUAL fit.smoothing.dx.0 0 fit.smoothing.dy.1 0 flagged.0.row 2 flagged.0.column 5)
tool_case(report_smooth_off_text ARGS report --design fit/design7.grid --motor fit/moved7.grid
  --smooth off ANY_STDOUT
  STDOUT_MATCH "\nnoise +not estimated: smoothing off\n" "\nsmoothing +off: marks kept as measured")
# --outlier inf flags nothing; a floor above the moved mark's 0.5 neither.
tool_case(report_outlier_inf ARGS report --design fit/design7.grid --motor fit/moved7.grid
  --outlier inf --json ANY_STDOUT JSON_EQUAL flagged "[]")
tool_case(report_floor_high ARGS report --design fit/design7.grid --motor fit/moved7.grid
  --floor 0.6 --json ANY_STDOUT JSON_EQUAL flagged "[]" JSON_RANGE floor 0.6 0.6)
tool_case(report_floor_low ARGS report --design fit/design7.grid --motor fit/moved7.grid
  --floor 0.4 --json ANY_STDOUT JSON_EQUAL flagged.0.row 2 flagged.0.column 5)
# The pictures: residual arrows over a heat map of their length, and a heat
# map of what the fit took out, each with a colour bar in the unit; flagged
# marks ringed and labelled with their residual, missing marks crossed.
tool_case(report_plot ARGS report --design fit/design7.grid --motor fit/plate7.grid --plot r.svg
  --unit um ANY_STDOUT STDERR_EMPTY STDOUT_MATCH "\nmarks +49: 46 used, 2 missing, 1 flagged\n"
  FILE_MATCH r.svg "^<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?>\n<svg .*</svg>\n$"
             r.svg ">fit of fit/plate7.grid against fit/design7.grid<"
             r.svg ">\\(a\\) residual after the linear terms<" r.svg ">\\(b\\) marks minus the fitted grid<"
             r.svg ">ringed: 1 flagged mark \\(labelled with their residual\\). crossed: 2 missing marks<"
             r.svg ">0.4, −0.3<"
             r.svg "<image [^>]*href=\"data:image/png.base64,iVBORw0KGgo"
             r.svg ">x \\(µm\\)<" r.svg ">length \\(µm\\)<" r.svg ">arrow of [0-9.e-]+ µm "
             r.svg ">7 x 7 marks<")
tool_case(report_plot_json ARGS report --design fit/design7.grid --motor fit/moved7.grid --json
  --plot r.svg ANY_STDOUT JSON_EQUAL flagged.0.row 2 FILE_MATCH r.svg ">ringed: 1 flagged mark "
  r.svg ">x \\(grid units\\)<")
# Degenerate marks draw a plain picture of bounded size, or are refused in
# words, and end: every mark at one point (once an endless file; now set
# aside as placeholders, so refused), all residuals 0, all but four marks
# missing, a design in mm against marks in um. A 401 x 401 plate is
# decimated: at most 60 arrows a side, each heat map one image, under 3 MB.
foreach(kind onepoint exact nan mm)
  tool_case(report_plot_${kind} STDOUT "ok\n" SHELL "
    set -e
    ulimit -f 20000
    python3 make_plate.py ${kind} 10 10 1000 d.grid m.grid
    if \"$MOTORCAL\" report --design d.grid --motor m.grid --plot r.svg > r.txt 2> e.txt; then
      size=$(stat -c %s r.svg)
      test $size -lt 200000 && grep -q '</svg>' r.svg && echo ok
    else
      test ! -e r.svg && grep -q '^motorcal: cannot fit m.grid against d.grid: ' e.txt && echo ok
    fi")
endforeach()
tool_case(report_plot_large STDOUT "ok\n" SHELL [[
  set -e
  ulimit -f 20000
  python3 make_plate.py stage 401 401 1000 d.grid m.grid
  "$MOTORCAL" report --design d.grid --motor m.grid --plot r.svg > r.txt
  test "$(stat -c %s r.svg)" -lt 3000000
  arrows=$(grep -c '^<path d="M[^"]*z"/>$' r.svg)
  images=$(grep -c '<image ' r.svg)
  test "$arrows" -gt 100 && test "$arrows" -le 3600 && test "$images" -eq 2 && echo ok]])
tool_case(report_plot_unwritable ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --plot nodir/r.svg EXIT 1 ANY_STDOUT STDERR_MATCH "cannot write nodir/r.svg")
tool_case(report_damaged ARGS report --design design3.grid --motor check/short.grid EXIT 1
  STDERR_MATCH "^motorcal: check/short.grid: holds 8 of the 9 points")
tool_case(report_missing_file ARGS report --design design3.grid --motor nothere.grid EXIT 1
  STDERR_MATCH "^motorcal: cannot read nothere.grid: No such file")
tool_case(report_size_mismatch ARGS report --design fit/design7.grid --motor fit/affine7.grid
  --motor design3.grid EXIT 1
  STDERR_MATCH "^motorcal: design3.grid: 3 x 3 points do not match fit/design7.grid: 7 x 7\n")
tool_case(report_design_missing_mark ARGS report --design fit/nan7.grid --motor fit/affine7.grid
  EXIT 1 STDERR_MATCH "^motorcal: fit/nan7.grid: the design grid misses point \\(row 3, column 3\\)")
tool_case(report_fit_fails ARGS report --design design3.grid --motor fit/sparse3.grid EXIT 1
  STDERR_MATCH "^motorcal: cannot fit fit/sparse3.grid against design3.grid: too few marks left to fit")
# Runs from a process substitution and from standard input: moved7.grid and
# affine7.grid, whose mean has mark (2, 5) moved by (0.2, -0.15) and whose
# spread there is (0.4, 0.3) / sqrt(2), 0 elsewhere: largest 0.282843, RMS
# sqrt(0.125 / 98) = 0.0357143.
tool_case(report_process_substitution ANY_STDOUT
  SHELL [[exec "$MOTORCAL" report --design <(cat fit/design7.grid) --motor <(cat fit/moved7.grid) - < fit/affine7.grid]]
  STDOUT_MATCH "\nmotor +/dev/fd/[0-9]+\nmotor +-\n" "\nmarks +49: 48 used, 0 missing, 1 flagged\n"
               "\nflagged +mark \\(row 2, column 5\\): residual 0.2 -0.15\n"
               "\nrepeatability +largest 0.282843, RMS 0.0357143 ")
# --tolerance: the largest distance from the design moved by the mounting
# alone, against T (exit status 3 when it fails); the turn is no error.
tool_case(report_tolerance_pass ARGS report --design fit/design7.grid --motor fit/turned7.grid
  --tolerance 0.491 ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "\ntolerance +largest 0.49 at mark \\(row 3, column 3\\), limit 0.491: pass \\(marks against the design moved by the plate's offset and rotation\\)\n$")
tool_case(report_tolerance_fail ARGS report --design fit/design7.grid --motor fit/turned7.grid
  --tolerance 0.489 EXIT 3 ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "\ntolerance +largest 0.49 at mark \\(row 3, column 3\\), limit 0.489: FAIL ")
tool_case(report_tolerance_json ARGS report --design fit/design7.grid --motor fit/turned7.grid
  --tolerance 0.4 --outlier inf --json EXIT 3 ANY_STDOUT
  JSON_MEMBERS . "${_fit_json_keys} tolerance"
  JSON_MEMBERS tolerance "limit largest at pass"
  JSON_EQUAL tolerance.at.0 3 tolerance.at.1 3 tolerance.pass OFF
  JSON_RANGE tolerance.limit 0.4 0.4 tolerance.largest 0.479999 0.480001)
tool_case(report_tolerance_json_pass ARGS report --design fit/design7.grid --motor fit/turned7.grid
  --tolerance 1 --json ANY_STDOUT
  JSON_EQUAL tolerance.pass ON tolerance.at.0 3 tolerance.at.1 3 JSON_RANGE tolerance.largest 0.489999 0.490001)
# Several runs: the readings the fit sets aside (run_c.grid's 0,0) or flags
# (its reading 4 too far) are not judged as marks: the plate passes.
tool_case(report_tolerance_runs ARGS report --design fit/design7.grid --motor fit/run_a.grid
  --motor fit/run_b.grid --motor fit/run_c.grid --tolerance 0.1 --json ANY_STDOUT
  JSON_EQUAL tolerance.pass ON JSON_RANGE tolerance.largest 0 0.02)
tool_case(report_tolerance_negative ARGS report --design fit/design7.grid --motor fit/turned7.grid
  --tolerance -1 EXIT 2 STDERR_MATCH "T must be a number >= 0")
tool_case(full_report_report SHELL [[exec "$MOTORCAL" report --design fit/design7.grid --motor fit/affine7.grid > /dev/full]]
  EXIT 1 STDERR_MATCH "^motorcal: cannot write standard output: No space left on device\n$")

# ------------------------------------------------------------ fit

set(_tiny "(0|-?[0-9.]+e-[0-9]+)")
tool_case(fit_plate ARGS fit --design fit/design7.grid --motor fit/plate7.grid -o fitted.grid
  SETUP fitted STDERR_EMPTY ANY_STDOUT
  STDOUT_MATCH "^marks     7 x 7, 1 run: 46 used, 2 missing, 1 flagged
missing   mark \\(row 3, column 3\\)
missing   mark \\(row 4, column 1\\): a placeholder \\(0,0 or a point read at several marks\\), set aside
flagged   mark \\(row 2, column 5\\): residual 0.4 -0.3
linear    offset 1.5 -2, rotation ${_tiny} urad, scale x 100 y -49.9998 ppm, orthogonality 20.001 urad
noise     ${_tiny}, remains RMS ${_tiny}
fitted    fitted.grid: 7 x 7 points written, 3 marks filled
$")
# The fitted grid is a sound grid file that calibrate takes as it is; its
# filled marks lie where the affine map puts them: (3, 3) at (31.5036,
# 27.9985), (4, 1) at (11.5018, 37.998) and (2, 5) at (51.5054, 17.999).
tool_case(fit_plate_sound ARGS check fitted.grid NEEDS fitted
  STDOUT "fitted.grid: sound: grid file, 7 x 7 points, 36 cells\n")
tool_case(fit_plate_filled NEEDS fitted STDOUT "ok\n" SHELL [[
awk -F, 'NR == 27 { a = ($1 - 31.5036)^2 + ($2 - 27.9985)^2 }
         NR == 32 { b = ($1 - 11.5018)^2 + ($2 - 37.998)^2 }
         NR == 22 { c = ($1 - 51.5054)^2 + ($2 - 17.999)^2 }
         END { if (a < 1e-18 && b < 1e-18 && c < 1e-18) print "ok"; else print a, b, c }' fitted.grid]])
tool_case(fit_plate_calibrate NEEDS fitted STDERR_EMPTY
  ARGS calibrate --design fit/design7.grid --motor fitted.grid --forward f.cal --backward b.cal
  ANY_STDOUT STDOUT_MATCH "\ncells     36, 0 failed\nforward   f.cal: 36 records written\n")
# Without filling, the missing and flagged marks stay nan: missing marks
# for check and calibrate.
tool_case(fit_no_fill ARGS fit --design fit/design7.grid --motor fit/plate7.grid -o open.grid
  --no-fill SETUP open ANY_STDOUT STDOUT_MATCH "\nfitted    open.grid: 7 x 7 points written, 3 marks left nan\n$"
  FILE_MATCH open.grid "^ROW_COUNT,7\nCOL_COUNT,7\n")
tool_case(fit_no_fill_check ARGS check open.grid NEEDS open EXIT 1 STDOUT
"open.grid: missing marks: grid file, 7 x 7 points, 36 cells, 3 marks missing
open.grid:22: missing mark (row 2, column 5)
open.grid:27: missing mark (row 3, column 3)
open.grid:32: missing mark (row 4, column 1)
")
# Two runs fit to their mean, the affine plate.
tool_case(fit_two_runs NEEDS fitted STDOUT "ok\n" SHELL [[
"$MOTORCAL" fit --design fit/design7.grid --motor fit/run_a.grid --motor fit/run_b.grid -o mean.grid > out.txt || exit
grep -q "^marks     7 x 7, 2 runs: 49 used, 0 missing, 0 flagged$" out.txt || exit 91
paste -d, mean.grid fit/affine7.grid | awk -F, 'NR > 2 { d = ($1 - $3)^2 + ($2 - $4)^2; if (d > m) m = d }
  END { if (m < 1e-18) print "ok"; else print m }']])
# Mounting removed: the fitted grid against the moved design has offset 0
# and rotation 0; the plate's turn of 200 urad is gone.
tool_case(fit_remove_mounting ANY_STDOUT SHELL [[
"$MOTORCAL" fit --design fit/design7.grid --motor fit/rotated7.grid -o fitted.grid --remove-mounting --design-out moved.grid > out.txt || exit
grep -q "^design    moved.grid: 7 x 7 points written, moved by the offset and rotation$" out.txt || exit 91
exec "$MOTORCAL" report --design moved.grid --motor fitted.grid --json]]
  JSON_RANGE linear.offset.0 -1e-9 1e-9 linear.offset.1 -1e-9 1e-9
             linear.rotation_urad -1e-6 1e-6
             linear.scale_x_ppm 99.99 100.01 linear.scale_y_ppm -50.01 -49.99)
tool_case(fit_unwritable ARGS fit --design fit/design7.grid --motor fit/affine7.grid
  -o nodir/f.grid EXIT 1 ANY_STDOUT STDERR_MATCH "^motorcal: cannot write nodir/f.grid: No such file or directory\n$")
tool_case(fit_fails ARGS fit --design design3.grid --motor fit/sparse3.grid -o f.grid EXIT 1
  STDERR_MATCH "^motorcal: cannot fit fit/sparse3.grid against design3.grid: too few marks")
# Marks on a line (collinear7.grid: (100 + s, 3 s - 7) with s = x + 0.375 y)
# span no area: refused with the reason, and no moved design (it would be
# all NaN) or fitted grid written.
tool_case(fit_singular EXIT 1 STDOUT "" SHELL [[
"$MOTORCAL" fit --design fit/design7.grid --motor fit/collinear7.grid -o f.grid --remove-mounting --design-out moved.grid
status=$?
test -e f.grid && echo "f.grid written"
test -e moved.grid && echo "moved.grid written"
exit $status]]
  STDERR_MATCH "^motorcal: cannot fit fit/collinear7.grid against fit/design7.grid: the linear terms are singular \\(det M is 0 within rounding, or not finite\\)")
# A run with its marks in reverse order (the plate's file turned by 180
# degrees) is no run of the others' placement: refused in one line, and no
# result file written.
tool_case(calibrate_fit_run_apart EXIT 1 STDOUT "" SHELL [[
head -n 2 fit/run_b.grid > reversed.grid
tail -n +3 fit/run_b.grid | tac >> reversed.grid
"$MOTORCAL" calibrate --fit --design fit/design7.grid --motor fit/run_a.grid --motor fit/run_b.grid --motor reversed.grid --forward s.fwd --backward s.bwd > out.txt
status=$?
test -e s.fwd && echo "s.fwd written"
test -e s.bwd && echo "s.bwd written"
exit $status]]
  STDERR_MATCH "^motorcal: cannot fit 3 motor grids against fit/design7.grid: the runs are not of one placement: a run's marks lie half a pitch or more from the mean of the runs \\([^\n]*\\)\n$")
# Any finite scale: the affine plate and its design at a pitch of 1e301
# (units of 1e300) give its fitted grid scaled, to 1e-9 of the pitch.
tool_case(fit_huge_pitch STDOUT "ok\n" SHELL [[
awk -F, 'NR <= 2 { print; next } { printf "%.6fe300,%.6fe300\n", $1, $2 }' fit/design7.grid > design.grid
awk -F, 'NR <= 2 { print; next } { printf "%.6fe300,%.6fe300\n", $1, $2 }' fit/affine7.grid > motor.grid
"$MOTORCAL" fit --design design.grid --motor motor.grid -o fitted.grid --remove-mounting --design-out moved.grid > out.txt || exit
grep -q "^marks     7 x 7, 1 run: 49 used, 0 missing, 0 flagged$" out.txt || exit 91
grep -q "scale x 100 y -49.9998 ppm, orthogonality 20.001 urad$" out.txt || exit 92
paste -d, fitted.grid motor.grid | awk -F, 'NR > 2 { d = (($1 - $3) / 1e301)^2 + (($2 - $4) / 1e301)^2; if (d > m) m = d }
  END { if (m < 1e-18) print "ok"; else print m }']])
tool_case(fit_discarded ARGS fit --design fit/design7.grid --motor fit/affine7.grid -o /dev/null
  --remove-mounting --design-out /dev/null ANY_STDOUT STDERR_EMPTY)

# ------------------------------------------------------------ calibrate

# The marks are checked: flagged marks listed, with the hint; the exit
# status stays 0 unless --strict. By default for gross errors alone (one
# line says so), with --strict against the fit.
set(_moved_flagged "flagged   mark \\(row 2, column 5\\): residual 0.4 -0.3\nhint      --fit calibrates from the fitted grid, flagged marks replaced\nforward   f.cal: 36 records written\n")
set(_gross_line "marks     49 checked for gross errors against their row and column neighbours \\(the full test: --strict or --fit\\)\n")
tool_case(calibrate_flagged STDERR_EMPTY ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/moved7.grid --forward f.cal --backward b.cal
  STDOUT_MATCH "\n${_gross_line}deviation [^\n]*\ncells     36, 0 failed\n${_moved_flagged}")
tool_case(calibrate_flagged_strict EXIT 1 ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/moved7.grid --forward f.cal --backward b.cal
  --strict STDOUT_MATCH "\ncells     36, 0 failed\n${_moved_flagged}"
  STDERR_MATCH "^motorcal: 1 flagged mark \\(--strict\\)\n$"
  FILE_MATCH f.cal "^CALIBRATE_COUNT=36\n")
tool_case(calibrate_clean_strict STDERR_EMPTY ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/affine7.grid --forward f.cal --backward b.cal
  --strict STDOUT_MATCH "\ncells     36, 0 failed\nforward ")
# The fit's options reach the check: with --outlier inf nothing is flagged,
# by the full test or the gross one, and the line says the marks were not
# checked.
tool_case(calibrate_outlier_inf STDERR_EMPTY ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/moved7.grid --forward f.cal --backward b.cal
  --strict --outlier inf STDOUT_MATCH "\ncells     36, 0 failed\nforward ")
tool_case(calibrate_outlier_inf_gross STDERR_EMPTY ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/moved7.grid --forward f.cal --backward b.cal
  --outlier inf STDOUT_MATCH "\nmarks     49 not checked \\(--outlier inf\\)\ndeviation [^\n]*\ncells     36, 0 failed\nforward ")
# A mark 0.005 off on an exact affine plate at pitch 10: beyond the fit's
# test (its floor is 1e-4 of the pitch) but within the gross-error test's
# ten floors, so only --strict flags it.
tool_case(calibrate_small_offset_strict STDOUT "checked\nflagged\n" SHELL "
sed '25s/^11.501600,/11.506600,/' fit/affine7.grid > small.grid
\"$MOTORCAL\" calibrate --design fit/design7.grid --motor small.grid --forward f.cal --backward b.cal > out.txt || exit
grep -q '^marks     49 checked for gross errors' out.txt && ! grep -q '^flagged' out.txt && echo checked
\"$MOTORCAL\" calibrate --design fit/design7.grid --motor small.grid --forward f.cal --backward b.cal --strict > out.txt 2> /dev/null
grep -q '^flagged   mark (row 3, column 1): residual 0.005 0$' out.txt && ! grep -q '^marks' out.txt && echo flagged")
# A missing mark: calibrate takes the file; the four cells around the mark
# (records 14, 15, 20, 21) fail.
tool_case(calibrate_missing_mark SETUP missing EXIT 1
  ARGS calibrate --design fit/design7.grid --motor fit/nan7.grid --forward f.cal --backward b.cal
  STDERR_MATCH "^motorcal: 4 cells failed\n$" ANY_STDOUT
  STDOUT_MATCH "\nmarks     48 checked for gross errors " "\ncells     36, 4 failed
failed    cell \\(row 2, column 2\\): forward and backward
failed    cell \\(row 2, column 3\\): forward and backward
failed    cell \\(row 3, column 2\\): forward and backward
failed    cell \\(row 3, column 3\\): forward and backward
missing   mark \\(row 3, column 3\\)
hint      --fit calibrates from the fitted grid, missing marks filled
forward   f.cal: 36 records written
backward  b.cal: 36 records written
$")
tool_case(calibrate_missing_mark_check ARGS check f.cal NEEDS missing EXIT 1
  STDOUT "f.cal: failed cells: result file, 36 records, 4 failed (records 14, 15, 20, 21)\n")
tool_case(calibrate_missing_mark_fit STDERR_EMPTY ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/nan7.grid --forward f.cal --backward b.cal
  --fit STDOUT_MATCH "\nfit       48 marks used, 1 missing, 0 flagged\; cells from the fitted grid\nmissing   mark \\(row 3, column 3\\)\nmounting  [^\n]*\ndeviation [^\n]* \\(fitted motor - design\\)\ncells     36, 0 failed\n")
# A design that misses a mark cannot be fitted against; calibrate alone
# takes it, its cells failed and the marks not checked.
tool_case(calibrate_fit_design_missing EXIT 1
  ARGS calibrate --design fit/nan7.grid --motor fit/affine7.grid --forward f.cal --backward b.cal --fit
  STDERR_MATCH "^motorcal: fit/nan7.grid: the design grid misses point \\(row 3, column 3\\)")
tool_case(calibrate_design_missing EXIT 1 ANY_STDOUT
  ARGS calibrate --design fit/nan7.grid --motor fit/affine7.grid --forward f.cal --backward b.cal
  STDOUT_MATCH "\nmarks     not checked: the design grid has a non-finite point or no area\nforward "
  STDERR_MATCH "^motorcal: 4 cells failed\n$")
# calibrate --fit gives the result files of fit followed by calibrate, bit
# for bit: with the default options and with options of its own.
foreach(_options "" "--smooth 0.5 --floor 0.01 --outlier 8")
  string(REGEX REPLACE "[- .]+" "_" _case "calibrate_fit_equals${_options}")
  tool_case(${_case} STDOUT "same\n" SHELL "
\"$MOTORCAL\" fit --design fit/design7.grid --motor fit/plate7.grid -o fitted.grid ${_options} > /dev/null || exit
\"$MOTORCAL\" calibrate --design fit/design7.grid --motor fitted.grid --forward f1.cal --backward b1.cal > /dev/null || exit
\"$MOTORCAL\" calibrate --design fit/design7.grid --motor fit/plate7.grid --forward f2.cal --backward b2.cal --fit ${_options} > out.txt || exit
grep -q '^cells     36, 0 failed$' out.txt || exit 91
cmp f1.cal f2.cal && cmp b1.cal b2.cal && echo same")
endforeach()
# --refine K: the grids K times denser through the smooth model. On the
# affine plate (its bad marks flagged and filled) the model is the affine
# map itself, so every refined point lies where that map puts the refined
# design point, and the refined design is the 7 x 7 lattice at pitch 10 / 3.
foreach(_options "--refine 3" "--refine 2 --smooth 0.5 --outlier 8")
  string(REGEX REPLACE "[- .]+" "_" _case "calibrate_fit_equals${_options}")
  tool_case(${_case} STDOUT "same\n" SHELL "
\"$MOTORCAL\" fit --design fit/design7.grid --motor fit/plate7.grid -o fitted.grid --design-out design.grid ${_options} > /dev/null || exit
\"$MOTORCAL\" calibrate --design design.grid --motor fitted.grid --forward f1.cal --backward b1.cal > /dev/null || exit
\"$MOTORCAL\" calibrate --design fit/design7.grid --motor fit/plate7.grid --forward f2.cal --backward b2.cal --fit ${_options} > out.txt || exit
grep -q 'refined [23] times ([0-9]* x [0-9]* points)$' out.txt || exit 91
cmp f1.cal f2.cal && cmp b1.cal b2.cal && echo same")
endforeach()
tool_case(fit_refine ARGS fit --design fit/design7.grid --motor fit/plate7.grid -o fitted.grid
  --design-out design.grid --refine 3 SETUP refined STDERR_EMPTY ANY_STDOUT
  STDOUT_MATCH "\nfitted    fitted.grid: 19 x 19 points written, refined 3 times, 3 marks filled\ndesign    design.grid: 19 x 19 points written, refined 3 times\n$"
  FILE_MATCH fitted.grid "^ROW_COUNT,19\nCOL_COUNT,19\n")
tool_case(fit_refine_truth NEEDS refined STDOUT "ok 361\n" SHELL [[
paste -d, design.grid fitted.grid | awk -F, 'NR > 2 {
  n++; i = int((NR - 3) / 19); j = (NR - 3) % 19
  dx = $1 - 10 * j / 3; dy = $2 - 10 * i / 3
  ex = $3 - (1.5 + 1.0001 * $1 + 0.00002 * $2); ey = $4 - (-2 + 0.99995 * $2)
  if (dx * dx + dy * dy > 1e-24 || ex * ex + ey * ey > 1e-18) bad++ }
  END { if (bad) print bad, "off"; else print "ok", n }']])
tool_case(fit_refine_mounting ARGS fit --design fit/design7.grid --motor fit/rotated7.grid
  -o fitted.grid --design-out design.grid --refine 2 --remove-mounting ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "\ndesign    design.grid: 13 x 13 points written, refined 2 times, moved by the offset and rotation\n$"
  FILE_MATCH design.grid "^ROW_COUNT,13\nCOL_COUNT,13\n")
tool_case(fit_refine_needs_design_out EXIT 2
  ARGS fit --design fit/design7.grid --motor fit/affine7.grid -o f.grid --refine 2
  STDERR_MATCH "^motorcal: --refine 2 changes the design grid: it needs --design-out FILE\n")
tool_case(fit_refine_not_whole EXIT 2
  ARGS fit --design fit/design7.grid --motor fit/affine7.grid -o f.grid --design-out d.grid --refine 1.5
  STDERR_MATCH "^motorcal: --refine: K must be a whole number >= 1\n")
tool_case(fit_refine_zero EXIT 2
  ARGS fit --design fit/design7.grid --motor fit/affine7.grid -o f.grid --design-out d.grid --refine 0
  STDERR_MATCH "^motorcal: --refine: K must be a whole number >= 1\n")
tool_case(fit_refine_past_limits EXIT 1 STDOUT ""
  ARGS fit --design fit/design7.grid --motor fit/affine7.grid -o f.grid --design-out d.grid
  --refine 123456789012345678901234567890
  STDERR_MATCH "^motorcal: cannot fit fit/affine7.grid against fit/design7.grid: the refined grid would hold more than 2147483647 points, more than a grid can\n$")
tool_case(calibrate_refine_needs_fit EXIT 2
  ARGS calibrate --design fit/design7.grid --motor fit/affine7.grid --forward f.cal --backward b.cal --refine 2
  STDERR_MATCH "^motorcal: --refine needs --fit\n")
# Several runs: calibrate --fit gives the result files of fit of the runs
# followed by calibrate, bit for bit, and lists the readings by run; without
# --fit they are refused in one line.
tool_case(calibrate_fit_runs_equals STDOUT "same\n" SHELL "
runs='--motor fit/run_a.grid --motor fit/run_b.grid --motor fit/run_c.grid'
\"$MOTORCAL\" fit --design fit/design7.grid $runs -o fitted.grid > /dev/null || exit
\"$MOTORCAL\" calibrate --design fit/design7.grid --motor fitted.grid --forward f1.cal --backward b1.cal > /dev/null || exit
\"$MOTORCAL\" calibrate --design fit/design7.grid $runs --forward f2.cal --backward b2.cal --fit > out.txt || exit
grep -q '^motor     fit/run_c.grid: 7 x 7 points$' out.txt || exit 91
grep -q '^run 3     reading (row 4, column 2) flagged: residual 4 ' out.txt || exit 92
grep -q '^run 3     reading (row 0, column 6) missing$' out.txt || exit 93
grep -q '^drift     run 1: offset 0.001 0.002, rotation ' out.txt || exit 94
cmp f1.cal f2.cal && cmp b1.cal b2.cal && echo same")
tool_case(calibrate_runs_need_fit EXIT 2
  ARGS calibrate --design fit/design7.grid --motor fit/run_a.grid --motor fit/run_b.grid
  --forward f.cal --backward b.cal
  STDERR_MATCH "^motorcal: calibrate takes several runs \\(--motor given 2 times\\) only from their fit: add --fit, or give one --motor\n$")
# --fit --remove-mounting gives the result files of fit --remove-mounting
# --design-out followed by calibrate against the moved design, bit for bit.
foreach(_options "" "--smooth off --outlier 8" "--refine 3")
  string(REGEX REPLACE "[- .]+" "_" _case "calibrate_remove_mounting_equals${_options}")
  tool_case(${_case} STDOUT "same\n" SHELL "
\"$MOTORCAL\" fit --design fit/design7.grid --motor fit/rotated7.grid -o fitted.grid --remove-mounting --design-out moved.grid ${_options} > /dev/null || exit
\"$MOTORCAL\" calibrate --design moved.grid --motor fitted.grid --forward f1.cal --backward b1.cal > /dev/null || exit
\"$MOTORCAL\" calibrate --design fit/design7.grid --motor fit/rotated7.grid --forward f2.cal --backward b2.cal --fit --remove-mounting ${_options} > out.txt || exit
grep -q '^mounting  turn 200 urad, offset 1.5 -2. kept out of the calibration' out.txt || exit 91
cmp f1.cal f2.cal && cmp b1.cal b2.cal && echo same")
endforeach()
# Without --remove-mounting a turn of 200 urad (or an offset of 2.5, a
# quarter of the pitch) is named in one line; a plate on the design is not.
tool_case(calibrate_fit_names_mounting STDERR_EMPTY ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/rotated7.grid --forward f.cal --backward b.cal --fit
  STDOUT_MATCH "\nfit       [^\n]*\nmounting  the plate's turn 200 urad, offset 1.5 -2 are held in the calibration\; --remove-mounting keeps them out\ndeviation ")
tool_case(calibrate_fit_no_mounting STDERR_EMPTY ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/design7.grid --forward f.cal --backward b.cal --fit
  STDOUT_MATCH "\nfit       [^\n]*\ndeviation ")
tool_case(calibrate_remove_mounting_needs_fit EXIT 2
  ARGS calibrate --design fit/design7.grid --motor fit/rotated7.grid --forward f.cal --backward b.cal --remove-mounting
  STDERR_MATCH "^motorcal: --remove-mounting needs --fit\n")
tool_case(calibrate_fit_fails EXIT 1
  ARGS calibrate --design design3.grid --motor fit/sparse3.grid --forward shift.cal --backward b.cal --fit
  STDERR_MATCH "^motorcal: cannot fit fit/sparse3.grid against design3.grid: too few marks"
  FILE_EQUAL shift.cal shift.cal)

# ------------------------------------------------------------ check: missing marks
# "nan,nan" is a missing mark, not damage; one NaN or an infinity stays a
# problem (check/nan.grid in CMakeLists.txt).
tool_case(check_missing_mark ARGS check check/missing_mark.grid EXIT 1 STDOUT
"check/missing_mark.grid: missing marks: grid file, 3 x 3 points, 4 cells, 1 mark missing
check/missing_mark.grid:7: missing mark (row 1, column 1)
")
tool_case(check_missing_marks ARGS check check/missing_marks.grid EXIT 1 STDOUT
"check/missing_marks.grid: missing marks: grid file, 3 x 3 points, 4 cells, 2 marks missing
check/missing_marks.grid:3: missing mark (row 0, column 0)
check/missing_marks.grid:8: missing mark (row 1, column 2)
")
tool_case(check_infinite ARGS check check/infinite.grid EXIT 1 STDOUT
"check/infinite.grid: damaged: grid file, 3 x 3 points, 1 problem
check/infinite.grid:7: non-finite coordinate in \"inf,inf\"
")
tool_case(calibrate_infinite_mark EXIT 1
  ARGS calibrate --design design3.grid --motor check/infinite.grid --forward f.cal --backward b.cal
  STDERR_MATCH "^motorcal: check/infinite.grid:7: non-finite coordinate in \"inf,inf\"\n$")

# plot crosses a missing mark; the four cells around it are failed.
tool_case(plot_missing_mark ARGS plot --design fit/design7.grid --motor fit/nan7.grid ANY_STDOUT
  STDOUT_MATCH ">missing marks: 1<" ">failed cells: 4<"
               "<g stroke=\"#111111\" stroke-width=\"2\">\n<path d=\"M[^>]*>\n</g>")
# --strict holds with --fit too: the cells come from the fitted grid, the
# result files are written, and the flagged mark makes the status 1.
tool_case(calibrate_fit_strict EXIT 1 ANY_STDOUT
  ARGS calibrate --design fit/design7.grid --motor fit/moved7.grid --forward f.cal --backward b.cal
  --fit --strict STDOUT_MATCH "\nflagged   mark \\(row 2, column 5\\): residual 0.4 -0.3\nmounting  [^\n]*\ndeviation "
  "\ncells     36, 0 failed\nforward   f.cal: 36 records written\n"
  STDERR_MATCH "^motorcal: 1 flagged mark \\(--strict\\)\n$")

# --unit names the lengths of every command that prints them ("um" as µm).
tool_case(fit_unit ARGS fit --design fit/design7.grid --motor fit/plate7.grid -o f.grid --unit um
  ANY_STDOUT STDERR_EMPTY
  STDOUT_MATCH "\nflagged   mark \\(row [0-9]+, column [0-9]+\\): residual [-0-9.e]+ [-0-9.e]+ µm\n"
               "\nlinear    offset [-0-9.e]+ [-0-9.e]+ µm, rotation" "remains RMS [0-9.e-]+ µm\n")
tool_case(calibrate_unit ARGS calibrate --design fit/design7.grid --motor fit/plate7.grid
  --forward f.cal --backward b.cal --unit mm --fit ANY_STDOUT
  STDOUT_MATCH "\ndeviation largest [0-9.e-]+, RMS [0-9.e-]+ mm \\(fitted motor - design\\)\n"
               "\nflagged   mark \\(row [0-9]+, column [0-9]+\\): residual [-0-9.e]+ [-0-9.e]+ mm\n")
tool_case(table_unit ARGS table --forward shift.cal --step 5 --verify --unit nm ANY_STDOUT
  STDERR_MATCH "\nmotorcal: table: [^\n]*, step \\(5, 5\\) nm: "
               "\nmotorcal: verify: interpolation [0-9.e-]+ nm at \\([^)]*\\)\; edge step 2.23607 nm at ")
# A design in mm against marks in µm is named, with the factor, in one line.
set(_mismatch_report "")
set(_mismatch_calibrate "--forward f.cal --backward b.cal")
foreach(command report calibrate)
  tool_case(${command}_unit_mismatch STDOUT "1\n" SHELL "
    python3 make_plate.py mm 10 10 1000 d.grid m.grid || exit 1
    \"$MOTORCAL\" ${command} --design d.grid --motor m.grid ${_mismatch_${command}} 2>/dev/null |
      grep -c '^units  *the design and the marks look like different units: the marks are about 1000 times the design$'")
endforeach()
