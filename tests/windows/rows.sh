# The row function of the Windows end-to-end table (end_to_end.sh), and what a row needs: the
# expected output, the files made before it, the run, and the checks of the files after it.
# Sourced by the table, whose set-up gives the globals named here: work, prefix, wine_run,
# charweld, wine_prefix, limit, runner, factor, lister and holder.
#
#   row [-o FILE] NAME OUTCOME SOURCE DESTINATION [-- CHECK ARGUMENT...]...
#
# runs `charweld SOURCE DESTINATION` in the current directory, with no input, and expects status
# 255 and, byte for byte, the banner, the progress line of the two names as typed in capitals,
# and OUTCOME's lines after it: none for `mended`, the two lines of a font that a same-name run
# keeps for `kept`, or the report of a failure for "MESSAGE STEP" ("File not found 0100"). Each
# CHECK then looks at the files; each names the row when it fails. The files a row reads are
# made before it, most with `font`, which keeps a copy of each for `same` and `mend`. With
# -o FILE, standard output is appended to FILE, and standard error must hold the report alone.
#
# A run that is broken off is two calls, for what happens while it runs: `start`, and
# `break_off` with its checks (below).
# shellcheck shell=bash disable=SC2154 # the globals are the table's

failures=0 group="" row_name=""
fail() {
  echo "FAIL: ${group:+$group: }$*"
  failures=$((failures + 1))
}

sections=0
section() {  # section TITLE: the rows that follow, in a directory of their own
  group=$1
  sections=$((sections + 1))
  mkdir "$work/$sections"
  cd "$work/$sections" || exit 1
}

# ---- the expected output

banner=$'CHARWELD     Rev 1.1\r\n'

# The progress line as redirected output has it: each piece goes on the line when it fits in
# the 80 columns left, or when the line is still empty.
progress() {
  local column=1 line="" piece
  for piece in "Mending Font file  " "$1" "  ==>  " "$2"; do
    if ((column > 1 && ${#piece} > 80 - (column - 1))); then
      line+=$'\r\n'
      column=1
    fi
    line+=$piece
    column=$((column + ${#piece}))
  done
  printf '%s\r\n' "$line"
}

report() {
  printf '\r\n%s in line No line number in module CHARWELD at address 1C0D:%s\r\n' "$1" "$2"
}

# The names are shown as typed, their ASCII letters in capitals (and only those).
# shellcheck disable=SC2018,SC2019
upper() { tr a-z A-Z <<<"$1"; }

# outcome OUTCOME NAME_AS_SHOWN: the lines after the progress line (see row).
outcome() {
  case $1 in
    mended) ;;
    kept) printf 'Cannot delete %s\r\nCannot rename TEMP.#$%% to %s\r\n' "$2" "$2" ;;
    *) report "${1% *}" "${1##* }" ;;
  esac
}

# lines OUTCOME SOURCE DESTINATION: the whole output of a run.
lines() {
  printf '%s' "$banner"
  progress "$(upper "$2")" "$(upper "$3")"
  outcome "$1" "$(upper "$3")"
}

# reference FILE: the mend of a file, by its documented rule.
# shellcheck source=tests/windows/mend_rule.sh
. "$(dirname "${BASH_SOURCE[0]}")/mend_rule.sh"

# ---- the files before a row

kept_copy() {  # kept_copy FILE: where keep puts FILE's copy
  local path
  path=$(realpath -ms "$1")
  printf '%s/kept/%s' "$work" "${path//\//%}"
}

keep() {  # keep FILE...: a copy of each, its bytes and its mode, for the checks after a row
  local file copy
  for file; do
    copy=$(kept_copy "$file")
    rm -f "$copy" "$copy.list"
    cp "$file" "$copy"
    stat -c %a "$file" >"$copy.mode"
  done
}

keep_list() { acl get "$1" >"$(kept_copy "$1").list"; }  # keep_list FILE: its access list too

font() {  # font NAME SIZE [MODE]: a font of SIZE random bytes, kept
  head -c "$2" /dev/urandom >"$1"
  [ -z "${3:-}" ] || chmod "$3" "$1"
  keep "$1"
}

z_of() { printf 'Z:%s' "${1//\//\\}"; }  # z_of PATH: the name wine gives a Linux path

# A Windows program of the prefix: wine's own, or the tests' helpers.
tool() { timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" "$@" </dev/null 2>/dev/null; }

# short_of NAME: the short (8.3) name wine gives NAME, in the global short, not printed (a fail
# in a command substitution would not be counted); a failure where there is none.
short_of() {
  short=$(tool winepath -s "$1" | head -n 1)
  case $short in '' | "$1") fail "no short name for $1: '$short'" ;; esac
}

# acl get NAME, acl set NAME LIST: a file's access list, in the descriptor string form.
acl() { tool "$lister" "$@" | tr -d '\r'; }

hold() {  # hold NAME SHARING: held by another program for 20 s, or until release
  timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" "$holder" "$1" "$2" 20000 >"$work/held" 2>/dev/null </dev/null &
  holder_pid=$!
  for _ in $(seq 200); do
    grep -q held "$work/held" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the helper does not hold $1: $(cat "$work/held")"
}

release() {
  kill "$holder_pid" 2>/dev/null
  wait "$holder_pid" 2>/dev/null
}

# ---- running the program

run() {  # run ARGUMENT...: the program as the rows run it
  timeout -k 5 $((limit * factor)) "${runner[@]}" "$wine_run" "$wine_prefix" "$charweld" "$@" </dev/null
}

row() {  # row [-o FILE] NAME OUTCOME SOURCE DESTINATION [-- CHECK ARGUMENT...]...
  local into="" shown=$work/out status
  if [ "$1" = -o ]; then
    into=$2
    shift 2
  fi
  row_name=$1
  local want=$2 source=$3 destination=$4
  shift 4
  if [ -z "$into" ]; then
    lines "$want" "$source" "$destination" >"$work/expected"
    run "$source" "$destination" >"$work/out" 2>"$work/err"
    status=$?
  else
    outcome "$want" "$(upper "$destination")" >"$work/expected"
    run "$source" "$destination" >>"$into" 2>"$work/err"
    status=$?
    shown=$work/err
  fi
  [ "$status" = 255 ] || {
    fail "$row_name: charweld $source $destination: status $status, not 255"
    cat "$work/err"
  }
  same_output "$work/expected" "$shown" "charweld $source $destination${into:+ >>$into}"
  checks "$@"
}

same_output() {  # same_output EXPECTED GOT COMMAND: the output, or what differs, byte by byte
  cmp -s "$1" "$2" && return 0
  fail "$row_name: $3: output differs"
  od -c "$2" | head -n 12
  echo "expected:"
  od -c "$1" | head -n 12
}

checks() {  # checks [-- CHECK ARGUMENT...]...: each check in turn
  local check
  while [ $# -gt 0 ]; do
    [ "$1" = -- ] || {
      fail "$row_name: '$1' where a -- and a check belong"
      return
    }
    shift
    check=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
      check+=("$1")
      shift
    done
    "${check[@]}"
  done
}

check() {  # check NAME [-- CHECK ARGUMENT...]...: checks of no run, or of one not yet ended
  row_name=$1
  shift
  checks "$@"
}

# A run that is broken off is two calls, for what happens while it runs:
#   start SOURCE DESTINATION -- CONDITION...
# starts the program in the background, its output in $work/started, and waits until the
# command CONDITION holds (10 s at most): the run is then under way.
#   break_off NAME [MILLISECONDS] [-- CHECK ARGUMENT...]...
# sends SIGINT, which reaches the program as Ctrl+C: the run ends with 255 and *Break* (within
# MILLISECONDS), and the checks follow.
start() {
  timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" "$charweld" "$1" "$2" </dev/null >"$work/started" 2>/dev/null &
  started_pid=$!
  shift 3
  for _ in $(seq 1000); do
    "$@" && break
    sleep 0.01
  done
}

break_off() {
  local within="" sent status took
  row_name=$1
  shift
  if [ $# -gt 0 ] && [ "$1" != -- ]; then
    within=$1
    shift
  fi
  kill -INT "$started_pid"
  sent=$(date +%s%N)
  wait "$started_pid"
  status=$?
  took=$((($(date +%s%N) - sent) / 1000000))
  [ "$status" = 255 ] || fail "$row_name: status $status after $took ms"
  grep -qF '*Break*' "$work/started" || fail "$row_name: no *Break*: $(od -c "$work/started" | tail -n 4)"
  [ -z "$within" ] || [ "$took" -lt "$within" ] || fail "$row_name: ended only after $took ms"
  checks "$@"
}

# ---- the checks after a row: each names the row when it fails

# same_bytes FILE EXPECTED WHAT: the two files hold the same bytes.
same_bytes() {
  local at
  cmp -s "$1" "$2" && return 0
  if [ ! -e "$1" ]; then
    fail "$row_name: $3 (there is no $1)"
    return
  fi
  at=$(cmp "$1" "$2" 2>/dev/null | sed -n 's/.* differ: byte \([0-9]*\),.*/, the first difference at byte \1/p')
  fail "$row_name: $3 ($(stat -c %s "$1") bytes against $(stat -c %s "$2")$at)"
}

same() {  # same FILE...: each holds the bytes it was kept with
  local file
  for file; do
    same_bytes "$file" "$(kept_copy "$file")" "$file changed"
  done
}

mend() {  # mend FILE SOURCE: FILE is the mend of SOURCE as it was kept
  reference "$(kept_copy "$2")" >"$work/mend"
  same_bytes "$1" "$work/mend" "$1 is not the mend of $2"
}

part_of_mend() {  # part_of_mend FILE SOURCE [SIZE]: the start of SOURCE's mend (of SIZE bytes)
  local size whole
  size=$(stat -c %s "$1") whole=$(($(stat -c %s "$(kept_copy "$2")") - 92))
  [ -z "${3:-}" ] || [ "$size" = "$3" ] || fail "$row_name: $1 holds $size bytes, not $3"
  [ "$size" -lt "$whole" ] || fail "$row_name: $1 holds the whole mend of $2"
  cmp -s -n "$size" "$1" <(reference "$(kept_copy "$2")") || fail "$row_name: $1 is no start of the mend of $2"
}

absent() {  # absent NAME...: none of them is there, not even as a link that leads nowhere
  local name
  for name; do
    if [ -e "$name" ] || [ -L "$name" ]; then
      fail "$row_name: there is a $name: $(listing "$(dirname "$name")")"
    fi
  done
}

listing() { find "$1" -mindepth 1 -maxdepth 1 -printf '%P\n' | sort | tr '\n' ' '; }  # listing DIRECTORY

names() {  # names NAME...: the current directory holds these names and no others
  local got
  got=$(listing .)
  [ "$got" = "$(printf '%s\n' "$@" | sort | tr '\n' ' ')" ] || fail "$row_name: names were made: $got"
}

count() {  # count PATTERN N: N names here match PATTERN, whatever their case
  local got
  got=$(find . -mindepth 1 -maxdepth 1 -iname "$1" | wc -l)
  [ "$got" = "$2" ] || fail "$row_name: $got names match $1, not $2: $(listing .)"
}

# size FILE BYTES, mode FILE MODE: its size, its permission bits (as stat -c %a shows them).
size() { [ "$(stat -c %s "$1")" = "$2" ] || fail "$row_name: $1 holds $(stat -c %s "$1") bytes, not $2"; }

mode() { [ "$(stat -c %a "$1")" = "$2" ] || fail "$row_name: $1 is of mode $(stat -c %a "$1"), not $2"; }

# granted FILE: each entry of its access list that grants something in effect, but the owner's.
granted() {
  getfacl -c -e "$1" 2>/dev/null | awk '!/^(user|mask)::/ && NF {
    e = index($0, "#effective:") ? substr($0, index($0, "#effective:") + 11, 3) : substr($1, length($1) - 2)
    if (e != "---") print $1 }'
}

private() {  # private FILE: mode 0600, and no entry of its access list lets another user in
  mode "$1" 600
  [ -z "$(granted "$1")" ] || fail "$row_name: $1 is open to $(granted "$1" | tr '\n' ' ')"
}

list() {  # list FILE [MODE]: FILE's access list as kept (and the mode MODE)
  local want
  want="$(cat "$(kept_copy "$1").list")${2:+ $2}"
  [ "$(acl get "$1")${2:+ $(stat -c %a "$1")}" = "$want" ] ||
    fail "$row_name: $1 has $(acl get "$1")${2:+ $(stat -c %a "$1")}, not $want"
}

list_of() {  # list_of FILE OTHER: FILE has OTHER's access list and mode
  [ "$(acl get "$1") $(stat -c %a "$1")" = "$(acl get "$2") $(stat -c %a "$2")" ] ||
    fail "$row_name: $1 has $(acl get "$1") $(stat -c %a "$1"), not $(acl get "$2") $(stat -c %a "$2")"
}

closed() {  # closed FILE: no entry of its access list is everyone's (WD)
  case $(acl get "$1") in *WD*) fail "$row_name: $1 is open to everyone: $(acl get "$1")" ;; esac
}

# points LINK TARGET: a symbolic link, still to TARGET.
points() { [ "$(readlink "$1")" = "$2" ] || fail "$row_name: $1 no longer leads to $2: $(ls -l "$1")"; }

no_mend_beside() {  # no_mend_beside FONT: no TEMP.#$% here nor in the font's directory
  absent 'TEMP.#$%' "$(dirname "$1")/TEMP.#\$%"
}

as_it_was() {  # as_it_was FONT: its bytes, its mode (and the list) as kept, and no mend left
  local copy
  copy=$(kept_copy "$1")
  same "$1"
  mode "$1" "$(cat "$copy.mode")"
  [ ! -e "$copy.list" ] || list "$1"
  no_mend_beside "$1"
}

read_only() {  # read_only FILE: attrib shows it read-only
  local shown
  shown=$(tool attrib "$1" | tr -d '\r')
  # The attribute columns come before the file's path (Z:\...).
  [[ ${shown%%[A-Za-z]:\\*} == *R* ]] || fail "$row_name: $1 lost its attribute: attrib shows '$shown'"
}

