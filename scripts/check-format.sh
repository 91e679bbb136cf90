#!/usr/bin/env bash
# Fails when a C++ file of the tree is not as clang-format (the repository's .clang-format)
# would write it, and names the files; `make format` rewrites them. Then fails on a form that
# macOS's own userland lacks (bash 3.2, BSD tools) in a file that runs on a Mac, and names the
# lines (scripts/check-mac-userland.py says which files those are). Then fails on an include that
# runs against the layers of src/ or a cycle between its folders (scripts/check-layers.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-format
status=0
python3 scripts/check-mac-userland.py || status=1
python3 scripts/check-layers.py || status=1
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/kivo-format.$$; then
  sed -n 's/^\([^: ]*\.\(cpp\|h\)\):[0-9]*:[0-9]*: .*/not formatted: \1/p' /tmp/kivo-format.$$ |
    sort -u >&2
  rm -f /tmp/kivo-format.$$
  echo "run: make format" >&2
  exit 1
fi
rm -f /tmp/kivo-format.$$
echo "format: ${#files[@]} files as clang-format writes them"
exit "$status"
