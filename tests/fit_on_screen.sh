#!/usr/bin/env bash
# The fit rule as a terminal shows it: charweld in a tmux pane of 80 or 40 columns, with names
# in ASCII, in Latin with precomposed and with combining accents, in CJK and in emoji, each just
# fitting and just not fitting. The captured screen must show every line end where the rule
# puts it, counting the columns the terminal gives each character, and no name broken.
#
#   fit_on_screen.sh [--windows-console] PROGRAM [RUNNER...]
#
# e.g. build/charweld, or --windows-console charweld.exe wine-run PREFIX. A Windows console
# gives a combining mark a cell of its own, so there a letter with a combining accent takes two
# columns; wine's console shows an emoji (a UTF-16 surrogate pair) on the terminal as two
# replacement characters, which the expected screens then hold in its place.
#
# Fails at once, saying so, without tmux or without the C.UTF-8 locale: a test that lacks what it
# needs is never skipped.
set -u

windows_console=false
if [ "$1" = --windows-console ]; then
  windows_console=true
  shift
fi

program=$(realpath "$1")
shift
runner=("$@")
if [ "${#runner[@]}" -gt 0 ]; then
  runner[0]=$(realpath "${runner[0]}")
  [ "${#runner[@]}" -gt 1 ] && runner[1]=$(realpath -m "${runner[1]}")
fi
command -v tmux >/dev/null || {
  echo "FAIL: the screen tests need tmux (Debian: apt-get install tmux)"
  exit 1
}
locale -a 2>/dev/null | grep -qix 'c.utf-\?8' || {
  echo "FAIL: the screen tests need the C.UTF-8 locale (Debian's C library has it built in)"
  exit 1
}
export LC_ALL=C.UTF-8

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/tmux_pane.sh
. "$here/tmux_pane.sh"
pane_setup fit
# A runner that makes something on its first start (a wine prefix) does it before any pane.
[ "${#runner[@]}" -gt 0 ] && "${runner[@]}" "$program" >/dev/null </dev/null

# times TEXT N: TEXT N times over.
times() {
  local out=""
  for ((i = 0; i < $2; i++)); do out+=$1; done
  printf '%s' "$out"
}

# row WIDTH SOURCE DESTINATION EXPECTED: the screen after a mend of SOURCE (an empty file) into
# DESTINATION, both already in capitals, in a pane WIDTH columns wide.
row() {
  local width=$1 source=$2 destination=$3 expected=$4
  : >"$work/$source"
  printf '%q ' "${runner[@]}" "$program" "$source" "$destination" >"$work/command"
  new_pane "$width" 12 \
    "cd '$work'; timeout --foreground -k 5 $((60 * factor)) $(cat "$work/command"); echo STATUS=\$?; sleep $((60 * factor))"
  until_shown STATUS= 400
  local shown
  shown=$(screen)
  $windows_console && expected=${expected//😀/$'\xef\xbf\xbd\xef\xbf\xbd'}
  [ "$shown" = "$expected
STATUS=255" ] || fail "$width columns, $source: the screen shows
$shown
--- and not
$expected
STATUS=255"
}

A() { times A "$1"; }
# At a line of WIDTH columns, a source FITS on the first line, and OVER, one column longer,
# goes whole to the next.
fits_and_over() {
  local width=$1 fits=$2 over=$3
  row "$width" "$fits" D "$head
Mending Font file  $fits
  ==>  D"
  row "$width" "$over" D "$head
Mending Font file
$over  ==>  D"
}
wide=字 emoji=😀 precomposed=é combining=$'E\xcc\x81'
head="CHARWELD     Rev 1.1"

# 80 columns: "Mending Font file  " leaves 61 for the source; the trailing blanks of a line
# do not show in the capture.
for piece in A "$precomposed" "$combining" "$wide" "$emoji"; do
  # A wide character and an emoji take two columns, a letter with a combining accent one (two
  # on a Windows console).
  case $piece in "$wide" | "$emoji") cols=2 ;; "$combining") cols=$($windows_console && echo 2 || echo 1) ;; *) cols=1 ;; esac
  four=$(times "$piece" 4)
  fits_and_over 80 "$(A $((61 - 4 * cols)))$four" "$(A $((62 - 4 * cols)))$four"
done

# 40 columns: 21 left after the first item.
fits_and_over 40 "$(A 13)$(times $wide 4)" "$(A 14)$(times $wide 4)"
# The destination at the boundary: 13 columns are left after "S  ==>  ".
row 40 S "$(A 11)$wide" "$head
Mending Font file  S  ==>  $(A 11)$wide"
row 40 S "$(A 12)$wide" "$head
Mending Font file  S  ==>
$(A 12)$wide"
# A name longer than the line starts a line of its own and is written whole; its last wide
# character finds one column left and goes to the next line, and the rule counts on from there.
row 40 "A$(times $wide 20)" D "$head
Mending Font file
A$(times $wide 19)
$wide  ==>  D"

finish "fit on screen"
