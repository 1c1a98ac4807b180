# kill_output.sh ARG...: motorcal ARG... -o out.txt, killed with SIGKILL at
# 20 moments spread over its run, leaves out.txt with its old content or the
# whole new one, and no other file -- but for the one moment no program can
# close: the complete, synced new file named as its temporary and not yet
# renamed over out.txt (two system calls apart), where out.txt is still old
# and the temporary holds exactly the new content. Prints "ok" or what went
# wrong.
set -u
ulimit -f 400000
"$MOTORCAL" "$@" -o new.txt || exit 90
start=$(date +%s%N)
"$MOTORCAL" "$@" -o out.txt || exit 91
cmp -s out.txt new.txt || exit 92
run_ms=$((($(date +%s%N) - start) / 1000000 + 1))
printf 'old\n' > old.txt
ls -A > expected.txt
for k in $(seq 20); do
  cp old.txt out.txt
  "$MOTORCAL" "$@" -o out.txt &
  pid=$!
  # From the start of the run to a little past its usual end.
  sleep "$(printf '0.%03d' $((RANDOM % (run_ms + run_ms / 4 + 1) % 1000)))"
  kill -KILL $pid 2> /dev/null
  wait $pid 2> /dev/null
  extra=$(ls -A | diff expected.txt - | grep '^>' | sed 's/^> //')
  if [ -n "$extra" ] && [ "$(printf '%s\n' "$extra" | wc -l)" -eq 1 ] &&
     [[ $extra == .out.txt.*.tmp ]] && cmp -s "$extra" new.txt && cmp -s out.txt old.txt; then
    rm -f -- "$extra"  # killed between naming the new file and renaming it
  fi
  ls -A | diff expected.txt - > /dev/null || { echo "kill $k left:" $(ls -A | diff expected.txt - | grep '^>'); exit 1; }
  cmp -s out.txt old.txt || cmp -s out.txt new.txt || { echo "kill $k: out.txt is neither old nor new"; exit 1; }
done
echo ok
