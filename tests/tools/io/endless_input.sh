# endless_input.sh COMMAND ARG...: runs motorcal COMMAND ARG... twice, "@" in
# the arguments standing for an endless input: a FIFO fed for ever, then
# /dev/zero. Prints each input and the exit status, then what $TMPDIR holds
# (a fresh folder; nothing must be left in it).
set -u
mkdir tmp
export TMPDIR=$PWD/tmp
ulimit -f 2000000  # should a copy go to disk after all, it stops short of filling it
mkfifo endless
run() {
  local input=$1
  shift
  timeout 20 "$MOTORCAL" "${@//@/$input}"
  echo "$input $?"
}
bash -c 'exec yes 1,2 > endless' < /dev/null > /dev/null 2>&1 &
run endless "$@"
kill $! 2> /dev/null
run /dev/zero "$@"
ls -A tmp
