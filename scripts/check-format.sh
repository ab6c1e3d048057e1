#!/usr/bin/env bash
# Fails, naming the files, when a C or C++ source of the programs, the rig,
# the tests or the benchmarks differs from what clang-format 14 makes of it
# with the checkout's .clang-format. Reformat a named file with
#   clang-format-14 -i FILE
# Usage: scripts/check-format.sh [FILE...]   (default: every tracked source)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

fmt=$(command -v clang-format-14 || true)
if [ -z "$fmt" ]; then
  echo "check-format: clang-format-14 not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

folders=(app base capfile config graph graphext installer lifecycle resources still ui updater rig tests bench)
if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${folders[@]}" | grep -E '\.(c|cc|cpp|h|hpp)$')
else
  mapfile -t files < <(find "${folders[@]}" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
    -o -name '*.h' -o -name '*.hpp' \) 2>/dev/null | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no sources found" >&2
  exit 2
fi

# One clang-format process for all files: it names each file that differs.
out=$("$fmt" --style=file --dry-run --Werror "${files[@]}" 2>&1)
status=$?
mapfile -t bad < <(sed -nE 's/^(.*):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
if [ "$status" -ne 0 ] && [ ${#bad[@]} -eq 0 ]; then
  echo "check-format: clang-format failed:" >&2
  echo "$out" >&2
  exit 2
fi
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} of ${#files[@]} files are not formatted by .clang-format:"
  printf '  %s\n' "${bad[@]}"
  echo "check-format: fix with: clang-format-14 -i FILE..."
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
