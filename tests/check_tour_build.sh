#!/usr/bin/env bash
# The tour as a new user first runs it, in a fresh copy of the sources: it says that it builds,
# names each tool as it is built, and then runs; a second run finds the tools built and goes
# straight to the tour.
#   check_tour_build.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source=$1 scratch=$2
tools=(hostquery linecast linecatch numcast numcatch multicatch tallytalk tallyone tallyspawn tallymux)
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rm -rf "$scratch"
mkdir -p "$scratch"
# What a clone holds: the files git tracks, or, outside a git checkout, the tree but its builds.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z | xargs -0 cp --parents -t "$scratch")
else
  (cd "$source" && find . -path ./build -prune -o -type f -print0 | xargs -0 cp --parents -t "$scratch")
fi

first=$(cd "$scratch" && timeout 250 bash tour </dev/null 2>&1) || { echo "$first"; fail "the first tour failed"; }
sed 's/^/  | /' <<<"$first" | sed -n '1,13p'
[[ $(head -1 <<<"$first") == "== building the ten tools first"* ]] ||
  fail "the first tour does not begin by saying that it builds"
for tool in "${tools[@]}"; do
  grep -qx "    built $tool" <<<"$first" || fail "the build does not name $tool"
done
grep -qx "== built: the ten tools are in build/default/bin" <<<"$first" || fail "the build's end is not shown"
grep -qx "tour finished" <<<"$first" || fail "the first tour did not finish"

second=$(cd "$scratch" && timeout 60 bash tour </dev/null 2>&1) || { echo "$second"; fail "the second tour failed"; }
! grep -q "building" <<<"$second" || fail "the second tour builds again"
grep -qx "tour finished" <<<"$second" || fail "the second tour did not finish"

if [ $failures -ne 0 ]; then
  echo "$failures failures; the copy is in $scratch"
  exit 1
fi
rm -rf "$scratch"
echo "the tour built the ten tools from a fresh copy, said so, and ran; run again, it ran at once"
