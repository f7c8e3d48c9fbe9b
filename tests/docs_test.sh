#!/bin/bash
# The manual page renders without warnings, and it and the README list the
# same messages, word for word.
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(groff -ww -z -man "$src/man/zelba.1" 2>&1)
[ -z "$warnings" ] || fail "groff warnings: $warnings"

# Tags of the DIAGNOSTICS section, as a reader sees them.
man_messages=$(groff -man -Tutf8 -P-c -P-b -P-u -rLL=300n "$src/man/zelba.1" 2>/dev/null |
  awk '/^[A-Z]/ { in_diag = ($0 == "DIAGNOSTICS"); next }
       in_diag && /^       [^ ]/ { sub(/^ +/, ""); print }' | sort)
# First column of the message table, inside the backticks.
readme_messages=$(awk '/^## / { in_table = ($0 == "## Messages"); next }
       in_table && /^\| `/ { sub(/^\| `/, ""); sub(/` \|.*/, ""); print }' "$src/README.md" | sort)
[ -n "$man_messages" ] || fail "no messages found in the manual page"
if [ "$man_messages" != "$readme_messages" ]; then
  diff <(echo "$man_messages") <(echo "$readme_messages") >&2 || true
  fail "manual page (<) and README (>) list different messages"
fi
echo "manual page and README agree on $(wc -l <<<"$man_messages") messages"
