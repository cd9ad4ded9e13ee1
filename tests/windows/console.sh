#!/usr/bin/env bash
# The console of the Windows build: charweld.exe under wine in a tmux pane, which gives wine a
# terminal and so a console. Checks the clear, the width, names as typed, the key-wait prompt
# (early keys do not count, the key is not echoed, Ctrl+C ends it) and Ctrl+C during a long copy.
#
#   console.sh CHARWELD_EXE WINE_RUN PREFIX
#
# Fails at once, saying so, without tmux: a test that lacks what it needs is never skipped.
set -u

exe=$(realpath "$1") wine_run=$(realpath "$2") prefix=$(realpath -m "$3")
command -v tmux >/dev/null || {
  echo "FAIL: the console tests need tmux (Debian: apt-get install tmux)"
  exit 1
}

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/tmux_pane.sh
. "$here/tmux_pane.sh"
# shellcheck source=tests/windows/mend_rule.sh
. "$here/windows/mend_rule.sh"
pane_setup console
# The prefix is made, if need be, before any pane waits for it.
"$wine_run" "$prefix" "$exe" >/dev/null </dev/null

# start WIDTH ARGUMENT...: runs charweld.exe in a fresh pane, after a line it must clear; the
# pane then says STATUS=n when it ends.
start() {
  local width=$1
  shift
  printf '%q ' "$wine_run" "$prefix" "$exe" "$@" >"$work/command"
  new_pane "$width" 20 \
    "cd '$work'; echo 'left on the screen'; LANG=C.UTF-8 timeout --foreground -k 5 $((60 * factor)) $(cat "$work/command"); echo STATUS=\$?; sleep $((60 * factor))"
}

expect_screen() {  # expect_screen WHAT EXPECTED
  local got
  got=$(screen)
  [ "$got" = "$2" ] || fail "$1: the screen shows
$got
--- and not
$2"
}

# A failure: the screen is cleared, the report and the prompt are shown, keys typed before the
# prompt do not count, and the key that ends the wait is not echoed.
start 80 'nodir\x.fnt' dst.fnt
tmux_ send-keys -t cw abc
until_shown "Hit any key" || fail "no prompt"
sleep 1
screen | grep -q STATUS= && fail "keys typed before the prompt ended the wait"
# Under load wine may still be taking the type-ahead when the key comes: a key is pressed
# again, as a user would, until one ends the wait.
for _ in 1 2 3 4 5; do
  tmux_ send-keys -t cw q
  until_shown STATUS= 40 && break
done
until_shown STATUS= 1 || fail "the key did not end the wait"
expect_screen "a failure" "CHARWELD     Rev 1.1
Mending Font file  NODIR\\X.FNT  ==>  DST.FNT
Path not found in line No line number in module CHARWELD at address 1C0D:0100
Hit any key to return to system
STATUS=255"

# Ctrl+C at the prompt is a key like any other: it ends the wait. (Wine's console sends it as a
# control event even with processed input off, as Windows does with Ctrl+Break.)
start 80 'nodir\x.fnt' dst.fnt
until_shown "Hit any key" || fail "no prompt before Ctrl+C"
sleep 1
for _ in 1 2 3 4 5; do
  tmux_ send-keys -t cw C-c
  until_shown STATUS= 40 && break
done
until_shown STATUS=255 1 || fail "Ctrl+C did not end the wait"

# A mend: no prompt; names as typed, and the fit rule by the console's own width.
head -c 500 /dev/urandom >"$work/été.fnt"
start 40 été.fnt long-name-of-a-font.fnt
until_shown STATUS= || fail "a mend waits"
expect_screen "a mend in 40 columns" "CHARWELD     Rev 1.1
Mending Font file  éTé.FNT  ==>
LONG-NAME-OF-A-FONT.FNT
STATUS=255"
cmp -s <(reference "$work/été.fnt") long-name-of-a-font.fnt || fail "the mend of a name not in ASCII is wrong"

# Ctrl+C during a long copy: *Break*, the prompt, and the destination a correct prefix.
head -c 220 /dev/urandom >big.fnt
truncate -s $((1 << 30)) big.fnt
start 80 big.fnt big.out
for _ in $(seq 1000); do
  [ -s big.out ] && break
  sleep 0.01
done
tmux_ send-keys -t cw C-c
until_shown "Hit any key" || fail "no prompt after Ctrl+C"
screen | grep -qF '*Break*' || fail "no *Break* after Ctrl+C"
# Keys in the first moments of the prompt are still taken for type-ahead.
sleep 1
for _ in 1 2 3 4 5; do
  tmux_ send-keys -t cw x
  until_shown STATUS= 40 && break
done
until_shown STATUS=255 1 || fail "no status 255 after Ctrl+C"
size=$(stat -c %s big.out)
[ "$size" -lt $(((1 << 30) - 92)) ] || fail "Ctrl+C: the whole file was copied"
cmp -s -n "$size" big.out <(reference big.fnt) || fail "Ctrl+C: the destination is no prefix of the mend"

finish console
