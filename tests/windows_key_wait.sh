#!/bin/bash
# The console of the Windows program under Wine, in a real terminal (tmux):
# names in messages show as the characters they are, and the key wait shows
# the prompt, waits, and one key ends it with status 255.  Wine
# wires a console program's console to the terminal it was started from
# only while standard input is that terminal, so it is not redirected here.
set -euo pipefail
exe=$1
scratch=$(mktemp -d)
servers=()
cleanup() {
  for s in "${servers[@]}"; do tmux -L "$s" kill-server 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
prompt=$(printf '\xe4\xbd\x95\xe3\x81\x8b\xe3\x82\xad\xe3\x83\xbc\xe3\x82\x92\xe6\x8a\xbc\xe3\x81\x97\xe3\x81\xa6\xe3\x81\x8f\xe3\x81\xa0\xe3\x81\x95\xe3\x81\x84')

# A message naming a file shows the name as it is on the console.
server=zelba-name-$$
servers+=("$server")
LANG=C.UTF-8 tmux -L "$server" new-session -d -x 100 -y 20 \
  "cd '$scratch' && wine '$exe' '無い.bin'; echo \$? > '$scratch/status.tmp'; mv '$scratch/status.tmp' '$scratch/status'; sleep 60"
for _ in $(seq 300); do [ -e "$scratch/status" ] && break; sleep 0.1; done
screen=$(tmux -L "$server" capture-pane -p 2>/dev/null || true)
[ "$(cat "$scratch/status" 2>/dev/null)" = 255 ] || fail "missing source: no status 255: $screen"
grep -qF "Error: file open (無い.bin)" <<<"$screen" || fail "missing source: the name is not shown: $screen"
grep -qF "無い.bin: " <<<"$screen" || fail "missing source: no system text: $screen"
echo "a missing source named in Japanese is shown as Japanese"
rm -f "$scratch/status"

for key in a Enter F5 Up; do
  # A server of its own for each key: the last one may still be shutting down.
  server=zelba-key-$$-$key
  servers+=("$server")
  rm -f "$scratch/status"
  LANG=C.UTF-8 tmux -L "$server" new-session -d -x 100 -y 20 \
    "cd '$scratch' && wine '$exe'; echo \$? > '$scratch/status.tmp'; mv '$scratch/status.tmp' '$scratch/status'"
  for _ in $(seq 300); do
    tmux -L "$server" capture-pane -p 2>/dev/null | grep -qF "$prompt" && break
    sleep 0.1
  done
  screen=$(tmux -L "$server" capture-pane -p 2>/dev/null || true)
  grep -qF "Usage: zelba srcfile [dst-offs]" <<<"$screen" || fail "$key: no usage text: $screen"
  grep -qF "$prompt" <<<"$screen" || fail "$key: the prompt is not shown as Japanese: $screen"
  # Keys typed before the console has left line mode would sit in the
  # terminal's line buffer: send only once the terminal is raw.
  tty=$(tmux -L "$server" display -p '#{pane_tty}')
  for _ in $(seq 300); do
    stty -F "$tty" -a 2>/dev/null | grep -q -- '-icanon' && break
    sleep 0.1
  done
  stty -F "$tty" -a | grep -q -- '-icanon' || fail "$key: the terminal never went raw"
  sleep 0.5
  [ ! -e "$scratch/status" ] || fail "$key: did not wait for a key"
  tmux -L "$server" send-keys "$key"
  for _ in $(seq 300); do [ -e "$scratch/status" ] && break; sleep 0.1; done
  [ -e "$scratch/status" ] || fail "$key: the key did not end the wait"
  [ "$(cat "$scratch/status")" = 255 ] || fail "$key: status $(cat "$scratch/status")"
  echo "$key ends the wait with status 255"
done
