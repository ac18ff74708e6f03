#!/usr/bin/env bash
# Installs the suite into a scratch root, from the build tree (cmake --install --strip with
# DESTDIR) or from its Debian package (cpack, then dpkg-deb -x), and checks that exactly the
# tools, the manual pages, the copyright file and the changelog are there, that every page
# renders, that every tool runs, and that the binaries are stripped and hardened. The package
# must also pass lintian. From the build tree, an install for one user alone is also undone with
# the uninstall target, which must leave that user's folders exactly as they were.
#   check_install.sh tree|package BUILD_DIR SCRATCH_DIR FORTIFIED BINDIR MANDIR DOCDIR "TOOLS" "PAGES"
# FORTIFIED (yes or no) says whether the build fortifies calls; BINDIR, MANDIR and DOCDIR are
# relative to the prefix /usr; TOOLS and PAGES are lists of names.
set -euo pipefail
mode=$1 build=$2 scratch=$3 fortified=$4 bindir=$5 mandir=$6 docdir=$7
read -ra tools <<<"$8"
read -ra pages <<<"$9"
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
  DESTDIR=$root cmake --install "$build" --prefix /usr --strip >"$scratch/install.log"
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
  check_lintian "$deb"
  dpkg-deb -x "$deb" "$root"
}

# lintian finds no error and no warning; of its pedantic and informational tags none is left
# but those the package overrides, each with its reason.
check_lintian() {
  command -v lintian >/dev/null || { fail "lintian is not installed (bash .ci/install installs it)"; return; }
  local report status=0
  report=$(lintian --fail-on error,warning --pedantic -I "$1" 2>&1) || status=$?
  # As root lintian says it would rather not be; that line is no finding. A build that does not
  # fortify (Debug, as the sanitizers' are, or by clang++) makes a package for tests only.
  report=$(grep -v '^running with root privileges' <<<"$report" || true)
  [ "$fortified" = yes ] || report=$(grep -v ': hardening-no-fortify-functions ' <<<"$report" || true)
  [ $status -eq 0 ] || fail "lintian finds errors or warnings (status $status)"
  if [ -n "$report" ]; then
    echo "lintian, with its pedantic and informational tags:"
    echo "$report" | sed 's/^/  /'
    fail "lintian tags neither fixed nor overridden"
  else
    echo "lintian: no tag, pedantic and informational ones included"
  fi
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

# Exactly the tools, the pages, the copyright file and the changelog, nothing else (no tests, no
# benchmarks, no libraries).
expected=$(for tool in "${tools[@]}"; do echo "usr/$bindir/$tool"; done
           for page in "${pages[@]}"; do echo "usr/$mandir/man${page##*.}/$page.gz"; done
           echo "usr/$docdir/copyright"
           echo "usr/$docdir/changelog.gz")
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

# The copyright file is machine-readable and names the licence; the changelog is Debian's
# format and its newest entry is the package's version.
copyright=$root/usr/$docdir/copyright
if [ -f "$copyright" ]; then
  head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format: $(head -1 "$copyright")"
  grep -qx 'License: Expat' "$copyright" || fail "copyright names no Expat (MIT) licence"
  grep -q '^Copyright: [0-9]\{4\} the socket-tools authors$' "$copyright" || fail "copyright names no holders"
fi
changelog=$root/usr/$docdir/changelog.gz
if [ -f "$changelog" ]; then
  version=$(gzip -dc "$changelog" | dpkg-parsechangelog -l - -S Version 2>&1) || fail "changelog does not parse: $version"
  project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ "$version" = "$project_version" ] || fail "changelog's newest version is $version, the project's $project_version"
fi

# Every installed binary is stripped and hardened: a position-independent executable, full
# RELRO (a read-only segment after relocation, every symbol bound at start-up), the stack
# protector, and the fortified calls where the build fortifies them.
check_binary() {
  local path=$1 name=$2 header dynamic program sections symbols
  header=$(readelf -h "$path") dynamic=$(readelf -d "$path") program=$(readelf -lW "$path")
  sections=$(readelf -SW "$path") symbols=$(readelf --dyn-syms -W "$path")
  grep -q 'Type: *DYN' <<<"$header" || fail "$name is not position-independent: $(grep Type: <<<"$header")"
  grep -q '(FLAGS_1).*PIE' <<<"$dynamic" || fail "$name has no PIE flag"
  grep -q 'GNU_RELRO' <<<"$program" || fail "$name has no RELRO segment"
  grep -q '(FLAGS).*BIND_NOW' <<<"$dynamic" || fail "$name is not bound at start-up (no BIND_NOW)"
  grep -q '(FLAGS_1).*NOW' <<<"$dynamic" || fail "$name has no NOW flag"
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
  if [ "$fortified" = yes ]; then
    grep -Eq ' __[a-z_]+_chk(@|$| )' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
      fail "$name calls no fortified function"
  fi
  ! grep -Eq '\] \.(debug_|zdebug_)' <<<"$sections" || fail "$name has debugging sections"
  ! grep -Eq '\] \.symtab ' <<<"$sections" || fail "$name has a symbol table (not stripped)"
  ! grep -Eq '\] \.comment ' <<<"$sections" || fail "$name has a .comment section"
}
for tool in "${tools[@]}"; do
  if [ -f "$root/usr/$bindir/$tool" ]; then check_binary "$root/usr/$bindir/$tool" "$tool"; fi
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

# An install into a user's ~/.local, undone by the uninstall target: the files and the folders
# it created go, a folder that was there before stays with what it held. The record of a real
# install by the same user from this build tree is set aside meanwhile, so that the uninstall
# touches nothing of it, and put back afterwards.
check_uninstall() {
  local home=$scratch/home record
  local saved=$scratch/install_record.saved before after
  record=$build/install_record.$(id -u).txt
  mkdir -p "$home/.local/bin"
  echo "a script of the user's own" >"$home/.local/bin/own-script"
  before=$(cd "$home" && find . -printf '%p %y %m\n' | sort)
  if [ -f "$record" ]; then mv "$record" "$saved"; fi
  # shellcheck disable=SC2064  # the paths are those of now
  trap "rm -f $(printf %q "$record"); if [ -f $(printf %q "$saved") ]; then mv $(printf %q "$saved") $(printf %q "$record"); fi" EXIT
  cmake --install "$build" --strip --prefix "$home/.local" >"$scratch/user-install.log"
  [ -x "$home/.local/bin/linecast" ] && [ -f "$home/.local/share/man/man1/linecast.1.gz" ] ||
    fail "the install into $home/.local put no tool or no page in place"
  if cmake --build "$build" --target uninstall >"$scratch/uninstall.log" 2>&1; then
    echo "uninstall: $(grep -c '^removed ' "$scratch/uninstall.log") files and folders removed"
  else
    fail "the uninstall target failed: $(cat "$scratch/uninstall.log")"
  fi
  after=$(cd "$home" && find . -printf '%p %y %m\n' | sort)
  [ "$before" = "$after" ] || fail "after the uninstall the user's folder is not as before: $(diff <(echo "$before") <(echo "$after"))"
  [ ! -e "$record" ] || fail "the uninstall target left its record in place"
}
if [ "$mode" = tree ]; then check_uninstall; fi

if [ $failures -ne 0 ]; then
  echo "$failures failures; the installed tree is in $root"
  exit 1
fi
echo "installed from the $mode: ${#tools[@]} tools, stripped and hardened, ${#pages[@]} manual pages, the copyright and the changelog, all in place and working"
