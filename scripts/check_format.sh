#!/usr/bin/env bash
# Checks that every tracked C++ file under src/, tests/, bench/ and tools/ is formatted as
# .clang-format says. Changes nothing: prints the files clang-format would change and exits 1
# when there is one. CLANG_FORMAT names another clang-format binary.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check_format: $clang_format not found (apt-get install clang-format)" >&2
  exit 2
fi

bad=()
total=0
while IFS= read -r -d '' file; do
  total=$((total + 1))
  if ! "$clang_format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    bad+=("$file")
  fi
done < <(git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h')

if [ "${#bad[@]}" -ne 0 ]; then
  printf '%s\n' "${bad[@]}"
  echo "check_format: ${#bad[@]} of $total files are not formatted;" \
    "see one with: $clang_format --dry-run FILE" >&2
  exit 1
fi
echo "check_format: $total files formatted" >&2
