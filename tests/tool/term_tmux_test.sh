#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `halcyon term` in a real terminal (tmux): keys typed reach the far end of the cable, Ctrl-C
# among them, the far end's text appears on screen with its control characters made harmless,
# the break and DTR keys say that a pty has neither, the keys after Ctrl-A change the rate, send
# a file and toggle the echo mid-session, Ctrl-] and Ctrl-A q end the tool and leave
# the terminal as it was; --eol crlf, --echo and --hex as the screen shows them; and the pipe
# bridge that term is when its input is not a terminal.
#   term_tmux_test.sh JAVA JAR
set -euo pipefail
java=$1
jar=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v tmux >/dev/null || { echo "tmux is not installed: skipped"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed: skipped"; exit 77; }

work=$(mktemp -d)
session=halcyon-term-$$
socket=$work/tmux.sock
peer=
cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  touch "$work/stop"
  [ -n "$peer" ] && wait "$peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "--- screen"
  tmux -S "$socket" capture-pane -p -t "$session" || true
  echo "--- the far end received"
  cat "$work/received" 2>/dev/null || true
  exit 1
}

screen() { tmux -S "$socket" capture-pane -p -t "$session"; }

# Waits up to 30 s for a command to succeed.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  fail "$what"
}
screen_has() { screen | grep -qF -- "$1"; }
shell_in_front() { [ "$(tmux -S "$socket" display -p -t "$session" '#{pane_current_command}')" = sh ]; }
received_has() { grep -qF -- "$1" "$work/received"; }
screen_lacks() { ! screen_has "$1"; }
# Starts the tool on a cleared screen: the "Connected to" line of an earlier run must be gone
# before the wait for this run's line begins, or the wait could pass on the old one.
start_tool() {
  tmux -S "$socket" send-keys -t "$session" "clear" Enter
  wait_for "the screen is cleared" screen_lacks "Connected to"
  tmux -S "$socket" send-keys -t "$session" "$java -jar $jar term $*" Enter
}

python3 "$here/pty_peer.py" "$work" &
peer=$!
wait_for "the far end is ready" test -s "$work/slave"
slave=$(cat "$work/slave")

# A plain shell in a 100x30 terminal; the tool runs inside it so the terminal can be checked
# after the tool has gone.
tmux -S "$socket" new-session -d -s "$session" -x 100 -y 30 \
  "env -i PATH=/usr/bin:/bin HOME=$work XDG_CACHE_HOME=$work/cache TERM=xterm PS1='$ ' sh"
wait_for "the shell starts" screen_has '$'
tmux -S "$socket" send-keys -t "$session" "stty -a | tr ' ' '\\n' | grep -x -- '-*icanon' > $work/before" Enter
wait_for "the terminal mode is noted" test -s "$work/before"
tmux -S "$socket" send-keys -t "$session" "$java -jar $jar term $slave --baud 19200" Enter
wait_for "the tool connects" screen_has "Connected to $slave at 19200 8N1"
wait_for "the status line shows the counters" screen_has "breaks 0 | parity errors 0"

tmux -S "$socket" send-keys -t "$session" -l "typed-on-the-keyboard"
wait_for "typed text reaches the far end" received_has "typed-on-the-keyboard"
if screen | grep -qF "typed-on-the-keyboard"; then
  fail "typed text is echoed locally"
fi

printf 'from-the-far-end\r\n' > "$work/send.tmp" && mv "$work/send.tmp" "$work/send"
wait_for "the far end's text appears on screen" screen_has "from-the-far-end"
printf 'title\033]0;pwned\007-set\r\n' > "$work/send.tmp" && mv "$work/send.tmp" "$work/send"
wait_for "the far end's control characters are shown, not obeyed" screen_has 'title^[]0;pwned^G-set'

tmux -S "$socket" send-keys -t "$session" C-a b
wait_for "the break key says a pty has no breaks" screen_has "break not sent: a pseudo-terminal does not support breaks"
tmux -S "$socket" send-keys -t "$session" C-a d
wait_for "the DTR key says a pty has no modem lines" screen_has "DTR not changed: a pseudo-terminal has no modem lines"
wait_for "the status line tells there are no modem lines" screen_has "modem lines: none (pseudo-terminal)"

# The keys after Ctrl-A as a menu: the help key lists them on one line of the 80-column
# terminal; the rate changes mid-session and the far end reads it back; a file goes whole; the
# local echo turns on and off.
tmux -S "$socket" send-keys -t "$session" C-a h
wait_for "the help key lists the keys" screen_has "Ctrl-A then: b break, d DTR, r RTS, c rate, e echo, v hex, l EOL, f file, q quit"
tmux -S "$socket" send-keys -t "$session" C-a c
wait_for "the rate is asked for" screen_has "rate (Enter: done, Esc: cancel):"
tmux -S "$socket" send-keys -t "$session" -l "57600"
tmux -S "$socket" send-keys -t "$session" Enter
wait_for "the new rate is told" screen_has "rate 57600"
wait_for "the status line shows the new rate" screen_has "$slave 57600 8N1"
touch "$work/ask-speed"
wait_for "the far end reads the rate" test -s "$work/speed"
[ "$(cat "$work/speed")" = 57600 ] || fail "the far end reads the rate $(cat "$work/speed"), not 57600"
received_has "57600" && fail "the typed rate went to the device"
printf 'file-line-1\nfile-line-2\n' > "$work/to-send"
tmux -S "$socket" send-keys -t "$session" C-a f
wait_for "the file is asked for" screen_has "file to send (Enter: done, Esc: cancel):"
tmux -S "$socket" send-keys -t "$session" -l "$work/to-send"
tmux -S "$socket" send-keys -t "$session" Enter
wait_for "the file reaches the far end" received_has "file-line-2"
wait_for "the sending is told" screen_has "sent 24 bytes of $work/to-send"
tmux -S "$socket" send-keys -t "$session" C-a e
wait_for "the echo turns on" screen_has "local echo on"
tmux -S "$socket" send-keys -t "$session" -l "echoed-here"
wait_for "typed keys are echoed once the echo is on" screen_has "echoed-here"
wait_for "echoed keys still reach the far end" received_has "echoed-here"
tmux -S "$socket" send-keys -t "$session" C-a e
wait_for "the echo turns off" screen_has "local echo off"
tmux -S "$socket" send-keys -t "$session" -l "not-echoed"
wait_for "keys after the echo is off reach the far end" received_has "not-echoed"
screen_has "not-echoed" && fail "typed keys are echoed after the echo was turned off"

# Ctrl-A Ctrl-A sends one Ctrl-A; Ctrl-C goes to the device as 0x03; Ctrl-] ends the tool.
tmux -S "$socket" send-keys -t "$session" C-a C-a
wait_for "Ctrl-A Ctrl-A sends Ctrl-A" received_has $'\x01'
tmux -S "$socket" send-keys -t "$session" C-c
wait_for "Ctrl-C reaches the far end as 0x03" received_has $'\x03'
shell_in_front && fail "Ctrl-C ended the tool"
tmux -S "$socket" send-keys -t "$session" C-]
wait_for "Ctrl-] ends the tool" shell_in_front
tmux -S "$socket" send-keys -t "$session" "clear; echo tool-exit-\$?" Enter
wait_for "Ctrl-] ends the tool with status 0" screen_has "tool-exit-0"
tmux -S "$socket" send-keys -t "$session" "stty -a | tr ' ' '\\n' | grep -x -- '-*icanon' > $work/after" Enter
wait_for "the terminal mode is noted again" test -s "$work/after"
cmp -s "$work/before" "$work/after" || fail "the terminal was not restored: $(cat "$work/before") then $(cat "$work/after")"
tmux -S "$socket" send-keys -t "$session" "echo echo-is-\$((40+2))" Enter
wait_for "typed commands are echoed again" screen_has 'echo echo-is-$((40+2))'

# --eol crlf with --echo: Enter sends CR LF, the device's CR LF is one new line, typed keys show.
: > "$work/received"
start_tool "$slave --eol crlf --echo"
wait_for "the tool connects again" screen_has "Connected to $slave"
tmux -S "$socket" send-keys -t "$session" -l "ATI"
tmux -S "$socket" send-keys -t "$session" Enter
wait_for "Enter sends CR LF" received_has $'ATI\r\n'
wait_for "typed keys are echoed" screen_has "ATI"
printf 'line-one\r\nline-two\r\n' > "$work/send.tmp" && mv "$work/send.tmp" "$work/send"
wait_for "CR LF from the device starts a new line" screen_has "line-two"
screen | grep -qx "line-one *" || fail "line-one is not a line of its own"
tmux -S "$socket" send-keys -t "$session" C-a q
wait_for "Ctrl-A q ends the tool" shell_in_front

# --hex: received bytes as a hex dump, control characters included.
start_tool "$slave --hex"
wait_for "the tool connects in hex" screen_has "Connected to $slave"
printf 'AB\033[31m\r\n0123456789' > "$work/send.tmp" && mv "$work/send.tmp" "$work/send"
wait_for "a full hex row with its text" screen_has "00000000  41 42 1b 5b 33 31 6d 0d 0a 30 31 32 33 34 35 36  AB.[31m..0123456"
tmux -S "$socket" send-keys -t "$session" C-]
wait_for "Ctrl-] ends the hex view" shell_in_front
tmux -S "$socket" send-keys -t "$session" "stty -a | tr ' ' '\\n' | grep -x -- '-*icanon' > $work/after2" Enter
wait_for "the terminal mode is noted a third time" test -s "$work/after2"
cmp -s "$work/before" "$work/after2" || fail "the terminal was not restored after Ctrl-]"

# Not a terminal: a pipe bridge that ends after the device's answer.
: > "$work/received"
# The far end answers a moment after the command has come.
(for _ in $(seq 200); do received_has 'AT' && break; sleep 0.1; done
 sleep 0.2; printf 'OK\r\n' > "$work/send.tmp" && mv "$work/send.tmp" "$work/send") &
answer=$!
printf 'AT\n' | timeout 20 env XDG_CACHE_HOME="$work/cache" "$java" -jar "$jar" term "$slave" --eol crlf \
  > "$work/bridge.out" 2> "$work/bridge.err" || fail "the bridge failed: $(cat "$work/bridge.err")"
wait "$answer"
received_has $'AT\r\n' || fail "the bridge sent no AT CR LF"
grep -q '^OK$' "$work/bridge.out" || fail "the bridge did not wait for the answer: $(od -c "$work/bridge.out")"
# A hang-up of the device ends the tool at once, no key needed, with a status that says so and
# the terminal as it was. The far end is gone after this, so it comes last.
start_tool "$slave"
wait_for "the tool connects before the hang-up" screen_has "Connected to $slave"
touch "$work/hangup"
wait_for "a hang-up ends the tool without a key" shell_in_front
tmux -S "$socket" send-keys -t "$session" "echo tool-exit-\$?" Enter
wait_for "the hang-up is told and fails the tool" screen_has "tool-exit-1"
screen_has "halcyon: $slave hung up" || fail "no hang-up message"
tmux -S "$socket" send-keys -t "$session" "stty -a | tr ' ' '\\n' | grep -x -- '-*icanon' > $work/after3" Enter
wait_for "the terminal mode is noted after the hang-up" test -s "$work/after3"
cmp -s "$work/before" "$work/after3" || fail "the terminal was not restored after the hang-up"
echo "term round trip through tmux: passed"
