# What the screen tests share (sourced by fit_on_screen.sh and windows/console.sh): a scratch
# directory, a tmux pane in a server of its own, and the screen as the pane shows it. Each pane
# gets a new server, since a new session on a server that is still shutting down may die with
# it; every server's socket lies in the scratch directory, which goes at the exit with the last
# server, so that a run leaves no socket, server or file behind.
#
#   pane_setup NAME        makes the scratch directory $work (charweld-NAME.XXXXXX) and enters it
#   new_pane WIDTH HEIGHT LINE
#                          a fresh pane, cw, WIDTH by HEIGHT, running the shell line LINE
#   tmux_ ARGUMENT...      tmux on the current pane's server
#   screen                 the pane's text, without trailing blanks and empty lines
#   until_shown TEXT [TRIES]
#                          waits up to TRIES twentieths of a second (200: 10 s) for TEXT
#   fail MESSAGE           counts a failure and says what it is
#   finish NAME            ends the script: 1 and the count of failures, or 0
#
# CHARWELD_TIMEOUT_FACTOR (1 where it is not set) scales every wait, as it scales the time
# limits of the slow builds' tests.
# shellcheck shell=bash

factor=${CHARWELD_TIMEOUT_FACTOR:-1}
failures=0
panes=0
socket=

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tmux_() { tmux -S "$socket" -f /dev/null "$@"; }

pane_cleanup() {
  [ -n "$socket" ] && tmux_ kill-server 2>/dev/null
  rm -rf "$work"
}

pane_setup() {
  # A short path: a socket's name may not be longer than about a hundred bytes.
  work=$(mktemp -d "/tmp/charweld-$1.XXXXXX") || exit 1
  trap pane_cleanup EXIT
  cd "$work" || exit 1
}

new_pane() {
  local width=$1 height=$2 line=$3
  [ -n "$socket" ] && tmux_ kill-server 2>/dev/null
  panes=$((panes + 1))
  socket=$work/tmux-$panes
  tmux_ -u new-session -d -s cw -x "$width" -y "$height" "$line"
}

screen() { tmux_ capture-pane -p -t cw | sed -e 's/ *$//' -e '/^$/d'; }

until_shown() {
  for _ in $(seq $((${2:-200} * factor))); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  return 1
}

finish() {
  if [ "$failures" != 0 ]; then
    echo "$failures failures"
    exit 1
  fi
  echo "$1: all cases passed"
  exit 0
}
