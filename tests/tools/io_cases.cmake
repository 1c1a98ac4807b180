# Inputs the tool cannot hold, outputs cut short by a kill, result files
# that must be replaced as a pair. Included by CMakeLists.txt.
set(_io "${CMAKE_CURRENT_SOURCE_DIR}/io")

# ------------------------------------------------------------ stream inputs
# A stream input is held up to 1 GiB; past it the run stops with the one
# message and leaves nothing in $TMPDIR. The real limit, with /dev/zero as
# a file and as standard input (each is read to 1 GiB and dropped):
tool_case(input_limit STDOUT "/dev/zero 1\n- 1\n" SHELL [[
mkdir tmp
export TMPDIR=$PWD/tmp
ulimit -f 2000000
"$MOTORCAL" check /dev/zero
echo "/dev/zero $?"
"$MOTORCAL" check - < /dev/zero
echo "- $?"
ls -A tmp]]
  STDERR_MATCH "^motorcal: /dev/zero: input larger than 1 GiB\; pass a regular file\nmotorcal: -: input larger than 1 GiB\; pass a regular file\n$")
# Every reader of a re-read input, with the limit lowered to 64 KiB: an
# endless FIFO and /dev/zero.
set(_input_limit_commands
  "check|check @"
  "calibrate|calibrate --design @ --motor motor3.grid --forward f.cal --backward b.cal"
  "table|table --forward @"
  "plot|plot --design design3.grid --motor @"
  "report|report --design @ --motor motor3.grid"
  "fit|fit --design design3.grid --motor @ -o out.grid"
  "correct|correct --forward @ --input-string 1,2")
foreach(_entry IN LISTS _input_limit_commands)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _name)
  list(GET _entry 1 _args)
  tool_case(input_limit_${_name} STDOUT "endless 1\n/dev/zero 1\n"
    SHELL "MOTORCAL_TEST_INPUT_LIMIT=65536 exec bash \"${_io}/endless_input.sh\" ${_args}"
    STDERR_MATCH "^motorcal: endless: input larger than 64 KiB\; pass a regular file\nmotorcal: /dev/zero: input larger than 64 KiB\; pass a regular file\n$")
endforeach()

# correct streams its points: endless input runs in bounded memory until
# stopped, a line too long to hold is a bad line, skipped.
tool_case(correct_bounded_memory SHELL "exec bash \"${_io}/bounded_correct.sh\""
  STDOUT "zero 124 0\nyes 124 100 motorcal: further bad lines are marked in the output only\n7.5 2.5\n# line 2: longer than 1 MiB\n3.5 0.5\nlong 1\n"
  STDERR_MATCH "^motorcal: <stdin>:2: longer than 1 MiB\nmotorcal: 1 bad line\n$")
# A line of exactly 1 MiB is read (and is no point); one byte more is not.
tool_case(correct_line_limit EXIT 1 SHELL [[
head -c 1048576 /dev/zero | tr '\0' a > pts.txt
echo >> pts.txt
head -c 1048577 /dev/zero | tr '\0' a >> pts.txt
printf '\r\n15 5\n' >> pts.txt
exec "$MOTORCAL" correct --forward shift.cal pts.txt]]
  STDOUT "# line 1: x \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...\" is not a number\n# line 2: longer than 1 MiB\n7.5 2.5\n"
  STDERR_MATCH "^motorcal: pts.txt:1: x \"a+...\" is not a number\nmotorcal: pts.txt:2: longer than 1 MiB\nmotorcal: 2 bad lines\n$")

# ------------------------------------------------------------ -o outputs
# The output goes to an unnamed temporary file, named only to be renamed
# onto the target: a kill at any moment leaves the old file or the new one,
# and no other file.
tool_case(table_output_killed STDOUT "ok\n"
  SHELL "exec bash \"${_io}/kill_output.sh\" table --forward shift.cal --step 0.01")
tool_case(correct_output_killed STDOUT "ok\n" SHELL "
yes '15 5' | head -n 2000000 > pts.txt
exec bash \"${_io}/kill_output.sh\" correct --forward shift.cal pts.txt")
# A link that points nowhere yet stays a link; the file it names is made.
tool_case(output_dangling_link STDOUT "link\n" SHELL [[
mkdir sub
ln -s sub/new.txt link.txt
"$MOTORCAL" correct --forward shift.cal --input-string "15 5" -o link.txt || exit
test -L link.txt && echo link]]
  FILE_MATCH sub/new.txt "^7.5 2.5\n$")
# A path the kernel resolves to a pipe (/dev/stdout) is written directly.
tool_case(output_dev_stdout STDOUT "7.5 2.5\n" SHELL [[
"$MOTORCAL" correct --forward shift.cal --input-string "15 5" -o /dev/stdout | cat]])
# The case above that waits for a temporary file: -o and FIFO copies have
# none to show now, so it waits its full time for each.
set_tests_properties(tool.signal_removes_temporary_files PROPERTIES TIMEOUT 60)
