#!/usr/bin/env bash
# Formats every tracked C++ source and header (include src report tests tools bench
# fuzz examples python; not the fuzz corpus) with clang-format 14 and the
# root .clang-format. With --check nothing changes, and the exit status is
# non-zero when a file is not formatted (what scripts/ci-format.sh runs).
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

# Other versions lay out some constructs differently; CI has 14 (Debian 12).
formatter=clang-format-14
command -v "$formatter" >/dev/null 2>&1 || formatter=clang-format
version=$("$formatter" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "$0: needs clang-format 14, found ${version:-none}" >&2
  exit 2
fi

pathspecs=()
for dir in include src report tests tools bench fuzz examples python; do
  pathspecs+=("$dir/*.cpp" "$dir/*.h")
done
mapfile -d '' files < <(git ls-files -z -- "${pathspecs[@]}" ':!:fuzz/corpus/*')
if [ "${#files[@]}" -eq 0 ]; then
  echo "$0: no files to format" >&2
  exit 2
fi

if [ "$check" = 1 ]; then
  "$formatter" --dry-run -Werror "${files[@]}"
  echo "format: ${#files[@]} files formatted"
else
  "$formatter" -i "${files[@]}"
  echo "format: ${#files[@]} files"
fi
