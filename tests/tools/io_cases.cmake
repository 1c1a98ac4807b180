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
# Under the sanitizers a kill test takes about 20 s alone: room for a busy machine.
set_tests_properties(tool.table_output_killed tool.correct_output_killed PROPERTIES TIMEOUT 90)

# ------------------------------------------------------------ file pairs
# The two result files (fit's two grids) are replaced together: when the
# second cannot be written, the first, though complete, does not replace
# its old file, and no temporary file stays. Then a pair saved through the
# temporaries is bit for bit a direct save (a device takes it directly), and
# keeps the old files' permissions.
tool_case(calibrate_pair_kept STDOUT "full 1\nnodir 1\nlimit 1\nold f\nold b\nleft:\nsame 640 604\n" SHELL [[
calibrate() {
  "$MOTORCAL" calibrate --design design3.grid --motor motor3.grid "$@" > /dev/null
}
printf 'old f\n' > f.cal
printf 'old b\n' > b.cal
calibrate --forward f.cal --backward /dev/full
echo "full $?"
calibrate --forward f.cal --backward nodir/b.cal
echo "nodir $?"
(ulimit -f 1 && calibrate --forward f.cal --backward b.cal)
echo "limit $?"
cat f.cal b.cal
echo "left:$(ls -A | grep motorcal)"
chmod 640 f.cal
chmod 604 b.cal
calibrate --forward f.cal --backward b.cal || exit
mkfifo direct
cat direct > f0.cal &
calibrate --forward direct --backward /dev/null
wait
cmp -s f.cal f0.cal && echo "same $(stat -c %a f.cal) $(stat -c %a b.cal)"]]
  STDERR_MATCH "^motorcal: cannot write /dev/full: No space left on device\nmotorcal: no result file written\; f.cal left as it was\nmotorcal: cannot write nodir/b.cal: No such file or directory\nmotorcal: no result file written\; f.cal left as it was\nmotorcal: cannot write f.cal: File too large\nmotorcal: cannot write b.cal: File too large\nmotorcal: no result file written\; f.cal and b.cal left as they were\n$")
tool_case(fit_pair_kept STDOUT "1\nold\nleft:\n" SHELL [[
printf 'old\n' > fitted.grid
"$MOTORCAL" fit --design fit/design7.grid --motor fit/rotated7.grid -o fitted.grid --remove-mounting --design-out nodir/moved.grid > /dev/null
echo $?
cat fitted.grid
echo "left:$(ls -A | grep motorcal)"]]
  STDERR_MATCH "^motorcal: cannot write nodir/moved.grid: No such file or directory\nmotorcal: no grid file written\; fitted.grid left as it was\n$")
