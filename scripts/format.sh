#!/usr/bin/env bash
# Applies .clang-format to the tracked C++ sources, or with --check lists the files it would
# change and fails when there is any (changes nothing).
#
#   scripts/format.sh            format every tracked .cpp, .h and .inc file in place
#   scripts/format.sh --check    exit 1 and name the files that are not formatted
#   scripts/format.sh FILE...    only these files (--check may come first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check=false
if [ "${1:-}" = "--check" ]; then
  check=true
  shift
fi

formatter=${CLANG_FORMAT:-}
if [ -z "$formatter" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null; then formatter=$candidate; break; fi
  done
fi
[ -n "$formatter" ] || { echo "format: clang-format not found (scripts/install-deps.sh installs it)" >&2; exit 2; }

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.inc' ':!:fuzz/corpus/*')
fi
[ ${#files[@]} -gt 0 ] || exit 0

if ! $check; then
  "$formatter" -i --style=file "${files[@]}"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  if ! "$formatter" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then unformatted+=("$f"); fi
done
if [ ${#unformatted[@]} -ne 0 ]; then
  printf 'format: not formatted: %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: all ${#files[@]} files follow .clang-format"
