#!/usr/bin/env bash
# Checks that docs/design.md stays true to the tree: every file it names exists, and it names
# every source file of code/.
#   check_design.sh SOURCE_DIR
set -euo pipefail
cd "$1"
doc=docs/design.md
[ -f "$doc" ] || { echo "$doc is missing"; exit 1; }
failed=0
# Names in backquotes that are paths of the tree; NAME and PRESET stand for any tool or preset.
named=$(grep -o '`[A-Za-z0-9_./-]*/[A-Za-z0-9_.-]*`' "$doc" | tr -d '`' | grep -v -e NAME -e PRESET | sort -u)
[ -n "$named" ] || { echo "$doc names no file"; exit 1; }
for path in $named; do
  [ -e "$path" ] || { echo "$doc names $path, which does not exist"; failed=1; }
done
for source in $(find code -name '*.cpp' -o -name '*.h' | sort); do
  grep -qF "\`$source\`" "$doc" || { echo "$doc does not name $source"; failed=1; }
done
[ "$failed" -eq 0 ] && echo "every file named exists, every source is named"
exit "$failed"
