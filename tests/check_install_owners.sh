#!/usr/bin/env bash
# Root and a user install from the same build folder, the user's own, each into a prefix of its
# own, and each undoes their install with the uninstall target: installs in both orders, undos in
# both orders. Every step must succeed, and leave each prefix, in the end, exactly as it was.
# The user is a throwaway one, made for the test and removed after it, who owns the build folder
# (the folder itself, and the build tool's logs in it) while the test runs. It needs root; without
# it, or without useradd and setpriv, the test is skipped and says why in SKIP_NOTES.
#   check_install_owners.sh BUILD_DIR SCRATCH_DIR SKIP_NOTES
set -euo pipefail
build=$1 scratch=$2 notes=$3
system=$scratch/system   # root's prefix, as /usr/local is
home=$scratch/home       # the user's home; their prefix is ~/.local
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

skip() {
  echo "skipped: $*"
  echo "install.owners: $*" >>"$notes"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "it needs root, to install both as root and as another user"
for command in useradd userdel setpriv; do
  command -v "$command" >/dev/null || skip "$command is not installed"
done

rm -rf "$scratch"
mkdir -p "$system/bin" "$home/.local/bin"
echo "a tool installed by other means" >"$system/bin/other-tool"
echo "a script of the user's own" >"$home/.local/bin/own-script"

# The user, and the folder handed to them; all of it given back, and the user removed, at the
# end. Root's record of a real install from this folder is set aside meanwhile.
user=tools-owners-$$
useradd --system --user-group --no-create-home --home-dir "$home" --shell /usr/sbin/nologin "$user"
root_record=$build/install_record.0.txt
saved_record=$scratch/install_record.0.saved
owner=$(stat -c %u:%g "$build")
give_back() {
  chown "$owner" "$build"
  find "$build" -maxdepth 1 -user "$user" -exec chown "$owner" {} +
  userdel "$user" || true
  rm -rf "$home"
  rm -f "$root_record"
  if [ -f "$saved_record" ]; then mv "$saved_record" "$root_record"; fi
}
trap give_back EXIT
trap 'exit 1' TERM INT HUP
if [ -f "$root_record" ]; then mv "$root_record" "$saved_record"; fi
chown -R "$user:" "$home"
chown "$user:" "$build"
for log in .ninja_log .ninja_deps; do
  if [ -e "$build/$log" ]; then chown "$user:" "$build/$log"; fi
done
user_record=$build/install_record.$(id -u "$user").txt

as_root() { "$@"; }
as_user() { setpriv --reuid="$user" --regid="$user" --init-groups -- env HOME="$home" USER="$user" LOGNAME="$user" "$@"; }

as_user test -r "$build/cmake_install.cmake" -a -w "$build" ||
  skip "the build folder cannot be read by another user (a folder above it is closed to others)"

# What a prefix holds: every path, its type and its mode.
listing() { (cd "$1" && find . -printf '%p %y %m\n' | sort); }
system_before=$(listing "$system")
home_before=$(listing "$home")

# One step: WHO (root or user) installs or uninstalls, in the order named ORDER.
step() {
  local who=$1 what=$2 order=$3 prefix=$system other=$home log=$scratch/$1-$2.log
  [ "$who" = root ] || { prefix=$home/.local; other=$system; }
  if [ "$what" = install ]; then
    if ! "as_$who" cmake --install "$build" --strip --prefix "$prefix" >"$log" 2>&1; then
      fail "$who's install ($order) failed: $(tail -5 "$log")"
    elif [ ! -x "$prefix/bin/linecast" ]; then
      fail "$who's install ($order) put no tool in $prefix/bin"
    fi
  elif ! "as_$who" cmake --build "$build" --target uninstall >"$log" 2>&1; then
    fail "$who's uninstall ($order) failed: $(tail -5 "$log")"
  elif grep -qF " $other/" "$log"; then
    fail "$who's uninstall ($order) removed files of the other's install: $(cat "$log")"
  fi
}

# Each order: the first installs, then the second; the first undoes theirs, then the second.
for order in "root user" "user root"; do
  read -r first second <<<"$order"
  step "$first" install "$order"
  step "$second" install "$order"
  step "$first" uninstall "$order"
  step "$second" uninstall "$order"
  [ "$(listing "$system")" = "$system_before" ] ||
    fail "after $order, root's prefix is not as before: $(diff <(echo "$system_before") <(listing "$system"))"
  [ "$(listing "$home")" = "$home_before" ] ||
    fail "after $order, the user's home is not as before: $(diff <(echo "$home_before") <(listing "$home"))"
  for record in "$root_record" "$user_record"; do
    [ ! -e "$record" ] || fail "after $order, a record is left: $record"
  done
  echo "installs and uninstalls in the order $order: checked"
done

if [ $failures -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "root and a user each installed from one build folder and undid it, in both orders, leaving both prefixes as they were"
