#!/bin/sh
# Prints the first sh code block of a README section, as it stands, so that
# scripts run what the README shows rather than a copy of it.  Fails when the
# section has none.
# Usage: tests/readme_block.sh README.md "Test"   (the heading, or its start
# up to a space: "Build and run" for "## Build and run (fresh ...)")
set -eu
awk -v want="## $2" '
  /^## / { in_section = ($0 == want || index($0, want " ") == 1); next }
  in_section && /^```sh$/ { in_block = 1; next }
  in_block && /^```$/ { found = 1; exit }
  in_block { print }
  END { if (!found) { print "no sh block in section " want > "/dev/stderr"; exit 1 } }' "$1"
