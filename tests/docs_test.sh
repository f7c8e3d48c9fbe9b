#!/bin/bash
# The manual page renders without warnings, it and the README list the same
# messages, word for word, and every example of the manual page does what it
# shows, run as written against files made for it.
set -euo pipefail
src=$1
zelba=$2
scratch=$(mktemp -d)
# --one-file-system: never into a mount that outlived its namespace.
trap 'rm -rf --one-file-system "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Without groff the manual page cannot be read back: say so rather than
# lose the shell's "not found" inside a command substitution.
if ! command -v groff >/dev/null; then
  echo "SKIP: the manual page is not checked: groff is not installed (Debian package groff-base)"
  exit 77
fi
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

# The examples run in a root of their own, so that their absolute paths
# (/backup, /build, /media/usb) are real folders: the system's /usr, /dev
# and /proc are bound into it inside a user and mount namespace.
if ! unshare -Urm true 2>/dev/null; then
  echo "SKIP: examples not run: no user namespaces (unshare -Urm) here"
  exit 77
fi
root=$scratch/root
mkdir -p "$root"/{usr,dev,proc,zelba,examples,backup,build,media/usb,home/user}
for d in bin lib lib32 lib64 libx32 sbin; do
  if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; elif [ -d "/$d" ]; then mkdir "$root/$d"; fi
done
head -c 65536 /dev/urandom >"$root/build/boot.bin"
head -c 3000000 /dev/urandom >"$root/media/usb/disk.img"
cp "$root/media/usb/disk.img" "$scratch/image-before"
if ! command -v xz >/dev/null; then
  echo "SKIP: the examples need xz to make a compressed image (Debian package xz-utils)"
  exit 77
fi
xz -1 -c "$root/media/usb/disk.img" >"$root/media/usb/disk.img.xz"

# Each .EX/.EE block of EXAMPLES, with the roff escapes it may use undone.
awk -v dir="$root/examples" '
  /^\.SH/ { in_examples = ($0 == ".SH EXAMPLES"); next }
  in_examples && /^\.EX/ { n++; in_block = 1; next }
  in_examples && /^\.EE/ { in_block = 0; next }
  in_block { print > (dir "/" n) }' "$src/man/zelba.1"
sed -i 's/\\-/-/g; s/\\(dq/"/g; s/\\(aq/'"'"'/g; s/\\e/\\/g' "$root"/examples/*
! grep -n '\\' "$root"/examples/* /dev/null || fail "an example uses a roff escape this test does not read"

# Replays one example: each "$ " line runs, in one shell from the home
# folder, and prints what it prints; a command that fails says so.  A "# "
# line, root's prompt, needs a real device: it is shown with what follows
# it up to the next "$ " line, as written, and not run.
cat >"$root/examples/run" <<'EOF'
cd "$HOME"
shown=
while IFS= read -r line; do
  case $line in
    '$ '*) shown=
           printf '%s\n' "$line"
           eval "${line#'$ '}" </dev/null 2>&1 || echo "(the command above failed: status $?)" ;;
    '# '*) shown=1; printf '%s\n' "$line" ;;
    *) [ -z "$shown" ] || printf '%s\n' "$line" ;;
  esac
done <"$1"
EOF

blocks=0
for example in $(ls "$root"/examples | grep -x '[0-9]*' | sort -n); do
  shown=$root/examples/$example
  # In a session of its own: an example that ends in the usage error must
  # not wait for a key on the terminal the tests were started from.
  got=$(setsid -w unshare -Urm sh -c '
    root=$1; shift
    mount --rbind /usr "$root/usr" && mount --rbind /dev "$root/dev" &&
    mount --rbind /proc "$root/proc" &&
    mount --bind "$(dirname "$2")" "$root/zelba" || exit 1
    for d in bin lib lib32 lib64 libx32 sbin; do
      [ -L "/$d" ] || [ ! -d "/$d" ] || mount --rbind "/$d" "$root/$d" || exit 1
    done
    exec chroot "$root" /usr/bin/env -i PATH=/zelba:/usr/bin:/bin HOME=/home/user LC_ALL=C \
      sh /examples/run "$1"' _ "$root" "/examples/$example" "$zelba")
  if [ "$got" != "$(cat "$shown")" ]; then
    diff "$shown" <(echo "$got") >&2 || true
    fail "example $example of the manual page: shown (<) and got (>) differ"
  fi
  blocks=$((blocks + 1))
done
[ "$blocks" -gt 0 ] || fail "no examples found in the manual page"

# What the examples say they do: the backup is the image as it was, and the
# boot loader went into the image through the link, which is gone again.
cmp "$scratch/image-before" "$root/backup/disk.img" || fail "/backup/disk.img is not the image"
{ head -c 1048576 "$scratch/image-before"; cat "$root/build/boot.bin"
  tail -c +$((1048576 + 65536 + 1)) "$scratch/image-before"; } >"$scratch/image-after"
cmp "$scratch/image-after" "$root/media/usb/disk.img" ||
  fail "the image does not hold the boot loader at 1048576 and nothing else new"
[ ! -e "$root/media/usb/boot.bin" ] && [ ! -L "$root/media/usb/boot.bin" ] || fail "the link was left"
echo "all $blocks examples of the manual page ran as shown"
