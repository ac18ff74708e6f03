#!/usr/bin/env bash
# Checks one manual page of man/: it renders without a single warning, and it has the sections
# every page of the suite has.
#   check_manual_page.sh PAGE
set -euo pipefail
page=$1
command -v man >/dev/null || { echo "man is not installed (package man-db)"; exit 1; }

warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || { echo "man failed on $page: $warnings"; exit 1; }
if [ -n "$warnings" ]; then
  echo "$page renders with warnings:"
  echo "$warnings"
  exit 1
fi

sections=(NAME DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO")
case $page in
  *.1) sections+=(SYNOPSIS OUTPUT) ;;   # a tool's page: how to call it and what it prints
  *.7) sections+=(RECORDS) ;;           # the overview: every record of the suite
esac
missing=0
for section in "${sections[@]}"; do
  if ! grep -qx "\.SH $section" "$page"; then
    echo "$page has no $section section"
    missing=1
  fi
done
[ $missing -eq 0 ] && echo "$page: renders cleanly, all sections present"
exit $missing
