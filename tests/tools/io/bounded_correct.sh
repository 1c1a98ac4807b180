# correct on inputs it could not hold: an endless line from /dev/zero, an
# endless stream of bad lines, and a 1.5 GB line that ends. Memory is
# bounded by ulimit -v where the build allows it (not under a sanitizer,
# whose shadow memory needs more address space than any such limit).
set -u
limit=400000
# The probe runs in a shell of its own, so that a sanitizer's abort under
# the limit is not reported on this script's standard error.
bash -c 'ulimit -v "$1" && "$2" --version; exit $?' probe "$limit" "$MOTORCAL" > /dev/null 2>&1 ||
  limit=unlimited
ulimit -v $limit
ulimit -f 100000
timeout 3 "$MOTORCAL" correct --forward shift.cal /dev/zero > out1.txt 2> err1.txt
echo "zero $? $(wc -c < out1.txt)"
yes | timeout 3 "$MOTORCAL" correct --forward shift.cal > /dev/null 2> err2.txt
echo "yes $? $(grep -c 'x "y" is not a number' err2.txt) $(tail -n 1 err2.txt)"
{ echo '15 5' ; head -c 1500000000 /dev/zero ; printf '\n5 5\n' ; } | "$MOTORCAL" correct --forward shift.cal
echo "long $?"
