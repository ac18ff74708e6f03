#!/usr/bin/env bash
# Installs the suite into a scratch root, from the build tree (cmake --install with DESTDIR) or
# from its Debian package (cpack, then dpkg-deb -x), and checks that exactly the tools and the
# manual pages are there, that every page renders and that every tool runs.
#   check_install.sh tree|package BUILD_DIR SCRATCH_DIR BINDIR MANDIR "TOOLS" "PAGES"
# BINDIR and MANDIR are relative to the prefix /usr; TOOLS and PAGES are lists of names.
set -euo pipefail
mode=$1 build=$2 scratch=$3 bindir=$4 mandir=$5
read -ra tools <<<"$6"
read -ra pages <<<"$7"
root=$scratch/root
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rm -rf "$scratch"
mkdir -p "$root"

# Puts the suite under $root/usr.
install_tree() {
  DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log"
}

# Builds the package, checks its control fields, and unpacks it under $root.
install_package() {
  (cd "$build" && cpack -G DEB -B "$scratch/package") >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; exit 1; }
  local debs=("$scratch"/package/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb in $scratch/package"; exit 1; }
  local deb=${debs[0]}
  echo "package: $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Section Maintainer Depends | sed 's/^/  /'
  [ "$(dpkg-deb -f "$deb" Package)" = socket-tools ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "section is not net"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
  check_depends "$deb"
  dpkg-deb -x "$deb" "$root"
}

# Every shared library the tools need must come from a package the .deb depends on.
check_depends() {
  local depends libraries soname owners
  depends=" $(dpkg-deb -f "$1" Depends | tr ',|()' '    ') "
  [[ $depends == *" libc6 "* ]] || fail "Depends lacks libc6: $depends"
  libraries=$(for tool in "${tools[@]}"; do
                readelf -d "$build/bin/$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
              done | sort -u)
  for soname in $libraries; do
    owners=$(dpkg -S "*/$soname" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | sed 's/ //g' | sort -u || true)
    [ -n "$owners" ] || { echo "  ($soname belongs to no installed package; not checked)"; continue; }
    local found=0
    for owner in $owners; do [[ $depends == *" $owner "* ]] && found=1; done
    [ $found -eq 1 ] || fail "$soname is needed, but none of its packages ($owners) is in Depends"
  done
}

case $mode in
  tree) install_tree ;;
  package) install_package ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac

# Exactly the tools and the pages, nothing else (no tests, no benchmarks, no libraries).
expected=$(for tool in "${tools[@]}"; do echo "usr/$bindir/$tool"; done
           for page in "${pages[@]}"; do echo "usr/$mandir/man${page##*.}/$page.gz"; done)
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||')
missing=$(comm -23 <(sort <<<"$expected") <(sort <<<"$actual"))
extra=$(comm -13 <(sort <<<"$expected") <(sort <<<"$actual"))
[ -z "$missing" ] || fail "not installed: $missing"
[ -z "$extra" ] || fail "installed but not part of the suite: $extra"

for page in "${pages[@]}"; do
  file=$root/usr/$mandir/man${page##*.}/$page.gz
  [ -f "$file" ] || continue
  warnings=$(man --warnings -l "$file" 2>&1 >/dev/null) || fail "man cannot show $page"
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
done

# Every tool starts: without arguments it prints its usage line and exits 1; hostquery, which
# takes any number of names, prints the local host's line and exits 0.
for tool in "${tools[@]}"; do
  path=$root/usr/$bindir/$tool
  [ -x "$path" ] || { fail "$tool is not an executable"; continue; }
  status=0
  timeout 30 "$path" </dev/null >"$scratch/$tool.out" 2>"$scratch/$tool.err" || status=$?
  out=$(cat "$scratch/$tool.out")
  err=$(cat "$scratch/$tool.err")
  if [ "$tool" = hostquery ]; then
    [ $status -eq 0 ] || fail "hostquery exited with $status: $err"
    [ "$(wc -l <"$scratch/$tool.out")" -eq 1 ] || fail "hostquery printed not one line: $out"
  else
    [ $status -eq 1 ] || fail "$tool without arguments exited with $status"
    [[ $err =~ ^usage:\ $path\ (port|destination\ port|txt_port\ bin_port)$ ]] ||
      fail "$tool without arguments printed: $err"
    [ -z "$out" ] || fail "$tool printed on standard output: $out"
  fi
  echo "$tool: runs from the $mode install"
done

if [ $failures -ne 0 ]; then
  echo "$failures failures; the installed tree is in $root"
  exit 1
fi
echo "installed from the $mode: ${#tools[@]} tools and ${#pages[@]} manual pages, all in place and working"
