#!/usr/bin/env bash
# The end-to-end table of the Windows build: runs charweld.exe under wine on real files and
# checks the status, every byte of the console output and the files after each run.
#
#   end_to_end.sh CHARWELD_EXE AS_WINDOWS_EXE HOLD_FILE_EXE ACCESS_LIST_EXE WINE_RUN PREFIX
#
# AS_WINDOWS_EXE is charweld built for the tests alone with a host that takes wine's access
# lists for Windows' own: it runs the rows of what Windows users get and wine otherwise never
# lets happen. WINE_RUN is cmake/wine-run.sh and PREFIX the build's wine prefix. As root, the
# read-only cases run as the user nobody (65534), in a prefix of that user's own.
set -u

here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1") as_windows=$(realpath "$2") holder=$(realpath "$3") lister=$(realpath "$4")
wine_run=$(realpath "$5") prefix=$(realpath -m "$6")
# The program the rows run: charweld.exe, but for the rows of Windows' own access lists.
charweld=$exe

# Every limit below is scaled for slow builds, as their CTest limits are.
factor=${CHARWELD_TIMEOUT_FACTOR:-1}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Short names: a canonical name, the current directory included, has at most 129 characters.
work=$(mktemp -d /tmp/charweld-e2e.XXXXXX)
other_fs=$(mktemp -d /dev/shm/charweld-e2e.XXXXXX)
chmod 755 "$work"
# A drive letter that the prefix does not have, and one for another file system.
free_letters=()
for letter in q r s t u v w x y; do
  [ -e "$prefix/dosdevices/$letter:" ] || free_letters+=("$letter")
done
missing_drive=${free_letters[0]}
other_drive=${free_letters[1]}
cleanup() {
  rm -f "$prefix/dosdevices/$other_drive:"
  # The other user's wine server writes into its prefix as it ends, after its last program.
  if [ -n "${user_prefix:-}" ] && [ "$user_prefix" != "$prefix" ]; then
    "${as_user[@]}" WINEPREFIX="$user_prefix" timeout 30 wineserver -w
  fi
  chmod -R u+w "$work" "$other_fs" 2>/dev/null
  rm -rf "$work" "$other_fs"
}
trap cleanup EXIT

# ---- the pieces of the expected output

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

upper() { tr a-z A-Z <<<"$1"; }

# The mend of a file, by its documented rule.
reference() {
  head -c 80 "$1"
  printf 'ational\r\n\032'
  tail -c +81 "$1" | head -c 38
  tail -c +221 "$1"
}

make_font() { head -c "$2" /dev/urandom >"$1"; }

# ---- running the program

# cw EXPECTED_OUTPUT_FILE ARGUMENT...: runs charweld.exe in the current directory and checks
# the status and the output; another status shows what wine said on standard error.
cw() {
  local expected=$1
  shift
  timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" "$charweld" "$@" </dev/null >"$work/out" 2>"$work/err"
  local status=$?
  [ "$status" = 255 ] || { fail "charweld $*: status $status, not 255"; cat "$work/err"; }
  cmp -s "$expected" "$work/out" || {
    fail "charweld $*: output differs"
    od -c "$work/out" | head -n 12
    echo "expected:"
    od -c "$expected" | head -n 12
  }
}

expect() { cat >"$work/expected"; }

same_bytes() { cmp -s "$1" "$2" || fail "$3 ($(stat -c %s "$1" 2>&1) bytes against $(wc -c <"$2"))"; }

# acl get NAME, acl set NAME LIST: a file's access list, in the descriptor string form.
acl() { timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" "$lister" "$@" </dev/null 2>/dev/null | tr -d '\r'; }

# ---- sizes where the pieces change, and a large font

mkdir "$work/d"
cd "$work/d" || exit 1
for size in 0 79 80 118 219 220 221 $((3 << 20 | 5)); do
  make_font src.fnt "$size"
  cp src.fnt kept
  rm -f dst.fnt
  { printf '%s' "$banner"; progress SRC.FNT DST.FNT; } | expect
  cw "$work/expected" src.fnt dst.fnt
  same_bytes dst.fnt <(reference kept) "size $size: destination is not the mend"
  same_bytes src.fnt kept "size $size: source changed"
done

# A missing source is not found: no file is made, an existing destination keeps its bytes, and
# mended under its own name it leaves no TEMP.#$%.
rm -f src.fnt
make_font dst.fnt 5000
cp dst.fnt kept
{ printf '%s' "$banner"; progress SRC.FNT DST.FNT; report "File not found" 0100; } | expect
cw "$work/expected" src.fnt dst.fnt
[ ! -e src.fnt ] || fail "a missing source was made"
same_bytes dst.fnt kept "a missing source cost the destination its bytes"
rm dst.fnt
cw "$work/expected" src.fnt dst.fnt
[ ! -e src.fnt ] && [ ! -e dst.fnt ] || fail "a missing source, no destination: a file was made: $(ls)"
{ printf '%s' "$banner"; progress SRC.FNT SRC.FNT; report "File not found" 0100; } | expect
cw "$work/expected" src.fnt src.fnt
[ ! -e src.fnt ] && [ ! -e 'TEMP.#$%' ] || fail "a missing font mended under its own name: a file was made: $(ls)"

# A new destination is the user's alone, mode 0600 less the umask, while it is written and after,
# whatever its source allows: under wine a list set on a file gives the group the owner's
# rights, so that no list can be shown to allow no more than the source (where lists are
# Windows' own, the source's is given: below). A umask of 002 would leave the group writing;
# a directory's default access list is inherited, but with nothing in effect.
# granted FILE: each entry of its access list that grants something in effect, but the owner's.
granted() {
  getfacl -c -e "$1" 2>/dev/null | awk '!/^(user|mask)::/ && NF {
    e = index($0, "#effective:") ? substr($0, index($0, "#effective:") + 11, 3) : substr($1, length($1) - 2)
    if (e != "---") print $1 }'
}
mkdir -p inheriting
setfacl -d -m u:12345:rwx,g::rwx,o::rwx inheriting 2>/dev/null
for row in 600 644 640 664 444 inheriting/644; do
  mode=${row##*/}
  [ "$row" = "$mode" ] && place=. || place=inheriting
  make_font source.fnt 3000
  chmod "$mode" source.fnt
  { printf '%s' "$banner"; progress SOURCE.FNT "$(upper "$place\\copy.fnt")"; } | expect
  # In a subshell of its own umask, whose count of failures is the table's.
  (umask 002; cw "$work/expected" source.fnt "$place\\copy.fnt"; exit "$failures")
  failures=$?
  same_bytes "$place/copy.fnt" <(reference source.fnt) "a $mode source is not mended"
  [ "$(stat -c %a "$place/copy.fnt")" = 600 ] && [ -z "$(granted "$place/copy.fnt")" ] ||
    fail "a $row source gives a new destination of mode $(stat -c %a "$place/copy.fnt"), open to $(granted "$place/copy.fnt")"
  rm -f source.fnt "$place/copy.fnt"
done
rm -rf inheriting

# ---- the same file under other names: 55, and the font untouched

make_font f.fnt 1000
cp f.fnt kept
ln f.fnt link.fnt
mkdir sub
z_name="Z:$(sed 's|/|\\|g' <<<"$work/d/f.fnt")"
for other in "$z_name" "$(upper "$z_name")" '.\f.fnt' 'sub\..\f.fnt' './F.fnt' link.fnt; do
  { printf '%s' "$banner"; progress F.FNT "$(upper "$other")"; report "File already open" 0110; } | expect
  cw "$work/expected" f.fnt "$other"
  same_bytes f.fnt kept "f.fnt and $other: the font changed"
done
# Standard output is the destination.
{ printf '%s' "$banner"; progress F.FNT '..\OUT'; report "File already open" 0110; } | expect
cw "$work/expected" f.fnt "..\\out"
same_bytes f.fnt kept "the font changed when the destination was standard output"

# Standard output that is the source, or the font of a same-name run: nothing goes into it, no
# file is touched, and the report goes to standard error.
for row in "f.fnt|dst.fnt|f.fnt|0100" "f.fnt|f.fnt|f.fnt|0110" "F.FNT|f.fnt|link.fnt|0110"; do
  IFS='|' read -r source destination output step <<<"$row"
  rm -f dst.fnt
  timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" "$exe" "$source" "$destination" </dev/null >>"$output" 2>"$work/err"
  status=$?
  [ "$status" = 255 ] || fail "$source $destination >> $output: status $status"
  same_bytes f.fnt kept "$source $destination >> $output: the font changed"
  same_bytes "$work/err" <(report "File already open" "$step") "$source $destination >> $output: the report"
  [ ! -e dst.fnt ] && [ ! -e 'TEMP.#$%' ] || fail "$source $destination >> $output: a file was made"
done

# One file through two drive letters, each with a volume serial of its own: the file's number,
# size and last write tell it. A hard link of the source on another drive is the source too.
c_font="$prefix/drive_c/charweld-e2e-$$.fnt"
cp f.fnt "$c_font"
ln -f f.fnt "$prefix/drive_c/charweld-e2e-link-$$.fnt"
z_of() { printf 'Z:%s' "$(sed 's|/|\\|g' <<<"$1")"; }
for pair in "C:\\charweld-e2e-$$.fnt|$(z_of "$c_font")" "f.fnt|C:\\charweld-e2e-link-$$.fnt" \
  "C:\\charweld-e2e-link-$$.fnt|f.fnt"; do
  IFS='|' read -r source destination <<<"$pair"
  { printf '%s' "$banner"; progress "$(upper "$source")" "$(upper "$destination")"; report "File already open" 0110; } | expect
  cw "$work/expected" "$source" "$destination"
  same_bytes f.fnt kept "$source $destination: the font changed"
  same_bytes "$c_font" kept "$source $destination: the copy on C: changed"
done
rm -f "$c_font" "$prefix/drive_c/charweld-e2e-link-$$.fnt"

# Two files on two mounts with equal numbers (the first file of a fresh tmpfs each) and a
# volume serial of 0 are two files: the mend goes ahead.
# wine opens files in its server: the server must be started within the mounts' namespace.
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null && command -v wineserver >/dev/null; then
  mkdir -p "$work/m1" "$work/m2"
  WINEPREFIX=$prefix timeout $((30 * factor)) wineserver -w
  make_font "$work/two.kept" 3000
  unshare --mount --propagation private sh -c '
    mount -t tmpfs none "$1/m1" && mount -t tmpfs none "$1/m2" || exit 1
    cp "$1/two.kept" "$1/m1/a.fnt" && : >"$1/m2/b.fnt"
    [ "$(stat -c %i "$1/m1/a.fnt")" = "$(stat -c %i "$1/m2/b.fnt")" ] || { echo "numbers differ" >"$1/m.out"; exit 0; }
    timeout -k 5 $((60 * $7)) "$2" "$3" "$4" "$5" "$6" </dev/null >"$1/m.out" 2>/dev/null
    cp "$1/m2/b.fnt" "$1/m.mended"' sh "$work" "$wine_run" "$prefix" "$exe" "$(z_of "$work/m1/a.fnt")" "$(z_of "$work/m2/b.fnt")" \
    "$factor"
  WINEPREFIX=$prefix timeout $((30 * factor)) wineserver -w
  if [ "$(cat "$work/m.out" 2>/dev/null)" = "numbers differ" ]; then
    echo "two mounts: the first files' numbers differ here; case skipped"
  else
    same_bytes "$work/m.mended" <(reference "$work/two.kept") "two files with equal numbers on two mounts are not mended"
  fi
fi

# ---- names that cannot be, drives and directories that do not exist

for row in \
  "$missing_drive:\\x.fnt|dst.fnt|Device unavailable|0100" \
  "f.fnt|$missing_drive:x.fnt|Device unavailable|0110" \
  "f.fnt|$missing_drive:\\x.fnt|Device unavailable|0110" \
  "a<b.fnt|dst.fnt|Bad file name|0100" \
  "f.fnt|a>b|Bad file name|0110" \
  "f.fnt|a|b|Bad file name|0110" \
  "a;b|dst.fnt|Bad file name|0100" \
  "a+b|dst.fnt|Bad file name|0100" \
  "f.fnt|[x]|Bad file name|0110" \
  "*.fnt|dst.fnt|Bad file name|0100" \
  "f.fnt|sub\\a?.fnt|Bad file name|0110" \
  "f.fnt|\\\\?\\Z:\\tmp\\x|Bad file name|0110" \
  "f.fnt|\\\\.\\x|Bad file name|0110" \
  "f.fnt|..\\..\\..\\..\\..\\..\\x|Bad file name|0110" \
  "nodir\\x.fnt|dst.fnt|Path not found|0100" \
  "f.fnt|nodir\\x.fnt|Path not found|0110" \
  "f.fnt|nodir/x.fnt|Path not found|0110"; do
  IFS='|' read -r -a fields <<<"$row"
  if [ "${#fields[@]}" = 5 ]; then  # a name with a bar in it
    fields=("${fields[0]}" "${fields[1]}|${fields[2]}" "${fields[3]}" "${fields[4]}")
  fi
  source=${fields[0]} destination=${fields[1]}
  rm -f dst.fnt
  { printf '%s' "$banner"; progress "$(upper "$source")" "$(upper "$destination")"; report "${fields[2]}" "${fields[3]}"; } | expect
  cw "$work/expected" "$source" "$destination"
  same_bytes f.fnt kept "$source $destination: the font changed"
  [ ! -e dst.fnt ] || fail "$source $destination: a destination was made"
done
[ "$(ls | sort | tr '\n' ' ')" = "f.fnt kept link.fnt sub " ] || fail "names were made: $(ls)"

# ---- a file another process holds without sharing: 70

make_font held.fnt 300
hold() {  # hold NAME SHARING: held for 20 s, or until release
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
hold held.fnt ""
cp held.fnt held.kept
{ printf '%s' "$banner"; progress F.FNT HELD.FNT; report "Permission denied" 0110; } | expect
cw "$work/expected" f.fnt held.fnt
{ printf '%s' "$banner"; progress HELD.FNT DST.FNT; report "Permission denied" 0100; } | expect
cw "$work/expected" held.fnt dst.fnt
release
same_bytes f.fnt kept "a held destination: the source changed"
same_bytes held.fnt held.kept "a held file changed"

# ---- a file size limit: 61
#
# The Windows program cannot catch SIGXFSZ, which would end wine at once (status 153, no report,
# the destination cut where the limit fell): it is ignored, as a user who runs wine under a limit
# must ignore it. The write that passes the limit is then refused as on a full disk. A program
# holds a file meanwhile, so that wine's server, started by whichever wine program finds none,
# is not started under the limit.
make_font limit.fnt 300000
rm -f limit.out
hold held.fnt rd
{ printf '%s' "$banner"; progress LIMIT.FNT LIMIT.OUT; report "Disk full" 0150; } | expect
(ulimit -f 100; trap '' XFSZ; cw "$work/expected" limit.fnt limit.out; exit "$failures")
failures=$?
release
size=$(stat -c %s limit.out)
[ "$size" = 102400 ] && cmp -s -n "$size" limit.out <(reference limit.fnt) ||
  fail "a file size limit: the destination is not the mend's first 102400 bytes, but $size bytes"
[ "$(stat -c %a limit.out)" = 600 ] || fail "a file size limit: a part of the mend of mode $(stat -c %a limit.out)"
rm -f limit.fnt limit.out

# ---- the same name twice: the mend goes through TEMP.#$% in the current directory
#
# Under wine an access list is a Linux file's permission bits, and one set on a file gives the
# group the owner's rights: no mend can be shown to allow no more than its font, so none takes
# a font's place. Each run says so, keeps the font as it was (its bytes and its mode) and
# removes its mend, wherever the mend had gone; the next run in the directory starts afresh.

kept_lines() {  # kept_lines NAME_AS_SHOWN
  printf '%s' "$banner"
  progress "$1" "$1"
  printf 'Cannot delete %s\r\nCannot rename TEMP.#$%% to %s\r\n' "$1" "$1"
}
# kept NAME_AS_TYPED LINUX_PATH [MODE]: a same-name run of a font made here keeps it.
kept() {
  local typed=$1 path=$2 mode=${3:-644} shown before
  shown=$(upper "$typed")
  make_font "$path" 4321
  chmod "$mode" "$path"
  cp "$path" "$work/font.kept"
  before=$(stat -c %a "$path")
  kept_lines "$shown" | expect
  cw "$work/expected" "$typed" "$typed"
  same_bytes "$path" "$work/font.kept" "same name $typed: the font changed"
  [ "$(stat -c %a "$path")" = "$before" ] || fail "same name $typed: mode $(stat -c %a "$path"), not $before"
  [ -z "$(find . "$(dirname "$path")" -maxdepth 1 -name 'TEMP.#$%')" ] || fail "same name $typed: a mend is left"
}
kept f.fnt f.fnt 600
kept f.fnt f.fnt 644
kept 'sub\g.fnt' sub/g.fnt 640
rm -f sub/g.fnt
# Through a Linux symbolic link, the file it leads to is the font, in its own directory; the
# link stays a link.
mkdir -p "$work/real"
ln -sf "$work/real/t.fnt" link2.fnt
kept link2.fnt "$work/real/t.fnt" 600
[ -L link2.fnt ] || fail "a link to a font is no link any more"
rm -f link2.fnt
# Fonts on another file system, reached by drive letter or by the path of the drive of the
# Linux root, whose volume serials wine gives as 0: the mend cannot be renamed there, and each
# font of a batch is kept.
ln -s "$other_fs" "$prefix/dosdevices/$other_drive:"
for typed in "$other_drive:\\f.fnt" "$other_drive:\\g.fnt" "Z:$(sed 's|/|\\|g' <<<"$other_fs")\\h.fnt"; do
  name=${typed##*\\}
  kept "$typed" "$other_fs/$name"
  [ ! -e "$other_fs/TEMP.#\$%" ] || fail "$typed: its mend is left on the other file system"
done

# A TEMP.#$% that is there is never used: one with bytes in it may be the only copy of a font
# (75), an empty one another run's that has only just made it (70). Both are kept.
make_font 'TEMP.#$%' 9000
cp 'TEMP.#$%' "$work/leftover.kept"
make_font f.fnt 700
cp f.fnt kept
{ printf '%s' "$banner"; progress F.FNT F.FNT; report "Path/File access error" 0110; } | expect
cw "$work/expected" f.fnt f.fnt
same_bytes f.fnt kept "a leftover TEMP.#\$% with bytes: the font changed"
same_bytes 'TEMP.#$%' "$work/leftover.kept" "a leftover TEMP.#\$% with bytes was cut"
: >'TEMP.#$%'
{ printf '%s' "$banner"; progress F.FNT F.FNT; report "Permission denied" 0110; } | expect
cw "$work/expected" f.fnt f.fnt
same_bytes f.fnt kept "an empty TEMP.#\$%: the font changed"
[ -f 'TEMP.#$%' ] && [ ! -s 'TEMP.#$%' ] || fail "an empty TEMP.#\$% is not kept as it was"
rm 'TEMP.#$%'

# A link named TEMP.#$%, which wine shows as the file it points to, or as nothing when it
# dangles: never followed, never made where it points.
printf 'keep me' >victim
for target in victim nowhere; do
  make_font f.fnt 700
  cp f.fnt kept
  ln -s "$target" 'TEMP.#$%'
  { printf '%s' "$banner"; progress F.FNT F.FNT; report "Path/File access error" 0110; } | expect
  cw "$work/expected" f.fnt f.fnt
  same_bytes f.fnt kept "a link TEMP.#\$% to $target: the font changed"
  [ "$(cat victim)" = "keep me" ] || fail "a link TEMP.#\$% to $target: the file it points to changed"
  [ ! -e nowhere ] || fail "a dangling link TEMP.#\$%: a file was made where it points"
  rm -f 'TEMP.#$%'
done
rm -f victim

# Case twins on a directory that tells case apart: the second name is the other file.
make_font a.fnt 900
cp a.fnt kept
printf 'the other font' >A.FNT
kept_lines A.FNT | expect
cw "$work/expected" a.fnt A.FNT
same_bytes a.fnt kept "case twins: the font read changed"
[ "$(cat A.FNT)" = "the other font" ] || fail "case twins: the other file was deleted"
[ ! -e 'TEMP.#$%' ] || fail "case twins: the mend is left in TEMP.#\$%"
# The font beside a twin: neither is deleted, whichever name the final rename would have met.
kept_lines A.FNT | expect
cw "$work/expected" a.fnt a.fnt
same_bytes a.fnt kept "a font beside its case twin changed"
[ "$(cat A.FNT)" = "the other font" ] || fail "a font beside its case twin: the twin changed"
rm -f a.fnt A.FNT

# A short (8.3) name: no file of the short name is made.
make_font longfilename.fnt 1500
cp longfilename.fnt kept
short=$(timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" winepath -s longfilename.fnt 2>/dev/null | head -n 1)
[ -n "$short" ] && [ "$short" != longfilename.fnt ] || fail "no short name for longfilename.fnt: '$short'"
kept_lines "$(upper "$short")" | expect
cw "$work/expected" "$short" "$short"
same_bytes longfilename.fnt kept "a short name: the font changed"
[ "$(ls | grep -ci '~')" = 0 ] || fail "a short name: a file of the short name was made: $(ls)"
rm -f longfilename.fnt

# A read-only font: its mend, read-only as the font, goes all the same.
make_font f.fnt 700
cp f.fnt kept
chmod 444 f.fnt
kept_lines F.FNT | expect
cw "$work/expected" f.fnt f.fnt
same_bytes f.fnt kept "a read-only font changed"
[ ! -e 'TEMP.#$%' ] || fail "a read-only font: its mend is left in TEMP.#\$%"
chmod 644 f.fnt

# The second name is TEMP.#$% itself: deleting it would delete the mended copy; a name that
# Windows shortens to TEMP.#$% (a trailing dot) is the open font. Nothing is made.
{ printf '%s' "$banner"; progress 'TEMP.#$%' 'TEMP.#$%'; report "File already open" 0110; } | expect
make_font 'temp.#$%' 100
cw "$work/expected" 'temp.#$%' 'TEMP.#$%'
rm 'temp.#$%'
make_font 'temp.#$%' 600
cp 'temp.#$%' kept
{ printf '%s' "$banner"; progress 'TEMP.#$%.' 'TEMP.#$%.'; report "File already open" 0110; } | expect
cw "$work/expected" 'temp.#$%.' 'temp.#$%.'
same_bytes 'temp.#$%' kept "a name with a trailing dot: the font changed"
[ "$(ls | grep -ci 'temp')" = 1 ] || fail "a name with a trailing dot: a file was made: $(ls)"
rm 'temp.#$%'

# Another run holds TEMP.#$% as a same-name run does: nothing is touched.
make_font f.fnt 700
cp f.fnt kept
hold 'TEMP.#$%' rd
{ printf '%s' "$banner"; progress F.FNT F.FNT; report "Permission denied" 0110; } | expect
cw "$work/expected" f.fnt f.fnt
release
same_bytes f.fnt kept "TEMP.#\$% held: the font changed"
rm -f 'TEMP.#$%'

# Two same-name runs in one directory at once: the second gets 70 and touches nothing; a break
# of the first during its copy leaves its font as it was.
head -c 220 /dev/urandom >slow.fnt
truncate -s $((1 << 30)) slow.fnt
make_font f.fnt 700
cp f.fnt kept
timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" "$exe" slow.fnt slow.fnt </dev/null >"$work/first" 2>/dev/null &
first_pid=$!
for _ in $(seq 1000); do
  [ -s 'TEMP.#$%' ] && break
  sleep 0.01
done
{ printf '%s' "$banner"; progress F.FNT F.FNT; report "Permission denied" 0110; } | expect
cw "$work/expected" f.fnt f.fnt
same_bytes f.fnt kept "a second same-name run changed its font"
kill -INT "$first_pid"
wait "$first_pid"
grep -qF '*Break*' "$work/first" || fail "the first same-name run was not broken off: $(od -c "$work/first" | tail -n 3)"
[ "$(stat -c %s slow.fnt)" = $((1 << 30)) ] || fail "a same-name run broken off changed its font"
[ ! -e 'TEMP.#$%' ] || fail "a same-name run broken off left its part of the mend in TEMP.#\$%"
rm -f slow.fnt

# ---- where access lists are Windows' own: what Windows users get, which wine never lets happen
#
# charweld_as_windows is charweld with a host that takes wine's access lists for Windows' own
# (a build for the tests alone): a new destination gets its source's list, and a same-name mend
# takes its font's place. The lists are compared as they stand, the modes as wine makes them
# from a list that is set: the owner's entry gives the group the owner's rights, and a reading
# comes with execution (0600 gives 0770, 0644 0775).
charweld=$as_windows

# A new destination is the user's alone while it is written, and then allowed what the source
# allows, narrower or wider than a new file: the list, and the mode wine works out from it.
make_font private.fnt 3000
usual=$(acl get private.fnt)
narrow=$(sed -E 's/^D:/D:P/; s/\(A;;[^;]*;;;WD\)//' <<<"$usual")
[ "$usual" != "$narrow" ] || fail "a new file is not open to everyone here: $usual"
for list in "$narrow" 'D:P(A;;FA;;;WD)'; do
  [ -z "$(acl set private.fnt "$list")" ] || fail "access list $list: not set"
  { printf '%s' "$banner"; progress PRIVATE.FNT COPY.FNT; } | expect
  cw "$work/expected" private.fnt copy.fnt
  same_bytes copy.fnt <(reference private.fnt) "a source of list $list is not mended"
  [ "$(acl get copy.fnt) $(stat -c %a copy.fnt)" = "$(acl get private.fnt) $(stat -c %a private.fnt)" ] ||
    fail "a source of list $list gives $(acl get copy.fnt) $(stat -c %a copy.fnt), not $(acl get private.fnt) $(stat -c %a private.fnt)"
  rm -f copy.fnt
done
rm -f private.fnt

# mended NAME_AS_TYPED LINUX_PATH MODE MODE_AFTER [NAME_AS_SHOWN]: a same-name run of a font
# made here mends it in its place, the bytes the mend's, the list the font's, and leaves no
# TEMP.#$% where the run is or where the font is.
mended() {
  local typed=$1 path=$2 shown=${5:-$(upper "$1")} list
  make_font "$path" 4321
  chmod "$3" "$path"
  cp "$path" "$work/font.kept"
  list=$(acl get "$path")
  { printf '%s' "$banner"; progress "$shown" "$shown"; } | expect
  cw "$work/expected" "$typed" "$typed"
  same_bytes "$path" <(reference "$work/font.kept") "same name $typed: the font is not mended"
  [ "$(acl get "$path") $(stat -c %a "$path")" = "$list $4" ] ||
    fail "same name $typed: $(acl get "$path") $(stat -c %a "$path"), not $list $4"
  [ -z "$(find . "$(dirname "$path")" -maxdepth 1 -name 'TEMP.#$%')" ] || fail "same name $typed: TEMP.#\$% is left"
}
mended f.fnt f.fnt 600 770
mended f.fnt f.fnt 644 775
# The mend goes into the font's directory before the font is deleted.
mended 'sub\g.fnt' sub/g.fnt 640 770
rm -f sub/g.fnt
# Through a Linux symbolic link, the file it leads to is mended in its own directory, and the
# link stays a link to it.
ln -sf "$work/real/t.fnt" link2.fnt
mended link2.fnt "$work/real/t.fnt" 604 775
[ "$(readlink link2.fnt)" = "$work/real/t.fnt" ] || fail "a link to a font is no longer that link: $(ls -l link2.fnt)"
rm -f link2.fnt "$work/real/t.fnt"
# A short (8.3) name: the font keeps its long name, and no file of the short name is made.
make_font longfilename.fnt 1
short=$(timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" winepath -s longfilename.fnt 2>/dev/null | head -n 1)
mended "$short" longfilename.fnt 600 770
[ "$(ls | grep -ci '~')" = 0 ] || fail "a short name: a file of the short name was made: $(ls)"
rm -f longfilename.fnt

# Where the font's name is not free once it is deleted, or the mend cannot reach it, the font
# stays, its bytes and its list as they were, and its mend goes.
kept_as_it_was() {  # kept_as_it_was NAME_AS_SHOWN FONT ARGUMENT...
  local shown=$1 font=$2 list
  shift 2
  cp "$font" "$work/font.kept"
  list=$(acl get "$font")
  kept_lines "$shown" | expect
  cw "$work/expected" "$@"
  same_bytes "$font" "$work/font.kept" "$*: the font changed"
  [ "$(acl get "$font")" = "$list" ] || fail "$*: the font's list is now $(acl get "$font"), not $list"
  [ -z "$(find . "$(dirname "$font")" -maxdepth 1 -name 'TEMP.#$%')" ] || fail "$*: a mend is left"
}
# A case twin in a Linux directory: once the font is deleted, wine finds the twin by its name.
make_font a.fnt 900
printf 'the other font' >A.FNT
kept_as_it_was A.FNT a.fnt a.fnt a.fnt
[ "$(cat A.FNT)" = "the other font" ] || fail "a font beside its case twin: the twin changed"
kept_as_it_was A.FNT a.fnt a.fnt A.FNT
[ "$(cat A.FNT)" = "the other font" ] || fail "case twins: the other file was deleted"
rm -f a.fnt A.FNT
# Fonts on another file system, by drive letter or through the drive of the Linux root (whose
# volume serials wine gives as 0): the mend cannot be moved there.
for typed in "$other_drive:\\f.fnt" "Z:$(sed 's|/|\\|g' <<<"$other_fs")\\h.fnt"; do
  make_font "$other_fs/${typed##*\\}" 2000
  kept_as_it_was "$(upper "$typed")" "$other_fs/${typed##*\\}" "$typed" "$typed"
done
# A read-only font cannot be deleted; nor one another program holds open (sharing its reading
# and deletion), whose deletion would stay pending on a volume that does not delete at once.
make_font f.fnt 700
chmod 444 f.fnt
kept_as_it_was F.FNT f.fnt f.fnt f.fnt
chmod 644 f.fnt
hold f.fnt rd
kept_as_it_was F.FNT f.fnt f.fnt f.fnt
release
charweld=$exe

# ---- the furthest position: a 2 GiB source fails at 2^31 - 1

truncate -s $((2 << 30)) big.fnt
{ printf '%s' "$banner"; progress BIG.FNT NUL; report "Bad record number" 0140; } | expect
cw "$work/expected" big.fnt NUL
rm -f big.fnt

# ---- a read-only destination, whoever runs the program: root too (wine lets root open a
# read-only file for writing, as Windows lets nobody), as CI runs this table

make_font ro-src.fnt 900
make_font ro-dest.fnt 400
cp ro-dest.fnt "$work/ro-dest.kept"
timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" attrib +r ro-dest.fnt </dev/null >/dev/null 2>&1
{ printf '%s' "$banner"; progress RO-SRC.FNT RO-DEST.FNT; report "Path/File access error" 0110; } | expect
cw "$work/expected" ro-src.fnt ro-dest.fnt
same_bytes ro-dest.fnt "$work/ro-dest.kept" "a read-only destination (attrib +r) was written"
shown=$(timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" attrib ro-dest.fnt </dev/null 2>/dev/null | tr -d '\r')
# The attribute columns come before the file's path (Z:\...).
[[ ${shown%%[A-Za-z]:\\*} == *R* ]] || fail "a read-only destination lost its attribute: attrib shows '$shown'"
chmod 644 ro-dest.fnt
rm -f ro-src.fnt ro-dest.fnt

# ---- read-only files, as a user that Windows' own rules apply to

if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/home")
  user_prefix=$work/home/prefix
else
  as_user=(env)
  user_prefix=$prefix
fi
mkdir -p "$work/home" "$work/ro"
make_font "$work/ro/f.fnt" 500
cp "$work/ro/f.fnt" "$work/ro.kept"
make_font "$work/ro/locked.fnt" 100
cp "$work/ro/locked.fnt" "$work/locked.kept"
chmod 444 "$work/ro/f.fnt" "$work/ro/locked.fnt"
[ "$(id -u)" = 0 ] && chown -R 65534:65534 "$work/home" "$work/ro"
cd "$work/ro" || exit 1
run_as_user() {
  timeout -k 5 $((90 * factor)) "${as_user[@]}" "$wine_run" "$user_prefix" "$exe" "$@" </dev/null >"$work/out" 2>"$work/err"
}
{ printf '%s' "$banner"; progress F.FNT LOCKED.FNT; report "Path/File access error" 0110; } | expect
run_as_user f.fnt locked.fnt
status=$?
[ "$status" = 255 ] || fail "a read-only destination: status $status"
same_bytes "$work/out" "$work/expected" "a read-only destination: output $(od -c "$work/out" | head -n 8)"
same_bytes locked.fnt "$work/locked.kept" "a read-only destination was written"
# A read-only source is read. The new destination, made open to nobody, is then the user's alone
# to read and write: a user who is not root opens it again by its name.
{ printf '%s' "$banner"; progress F.FNT OUT.FNT; } | expect
run_as_user f.fnt out.fnt
same_bytes "$work/out" "$work/expected" "a read-only source: output $(od -c "$work/out" | head -n 8)"
same_bytes out.fnt <(reference "$work/ro.kept") "a read-only source is not mended"
[ "$(stat -c %a out.fnt)" = 600 ] || fail "a new destination of a user who is not root: mode $(stat -c %a out.fnt)"
cd "$work/d" || exit 1

# ---- the zip's mend.bat in wine's cmd: a name with a blank is never passed (a file named as
# its first word stays untouched, and no file of its second word is made), names that cmd
# treats specially are mended, and each font not mended is named

mkdir "$work/batch"
cd "$work/batch" || exit 1
sed 's/$/\r/' "$here/../../packaging/windows/mend.bat" >mend.bat
cp "$exe" charweld.exe
for name in a.fnt 'e(1).fnt' '100%.fnt' 'x&y.fnt' 'b!c.fnt' 'my font.fnt' 'c+d.fnt' my; do
  make_font "$name" 700
  cp "$name" "$work/kept-$name"
done
timeout -k 5 $((120 * factor)) "$wine_run" "$prefix" cmd /c mend.bat </dev/null >"$work/out" 2>&1
for name in a.fnt 'e(1).fnt' '100%.fnt' 'x&y.fnt' 'b!c.fnt'; do
  same_bytes "mended/$name" <(reference "$work/kept-$name") "mend.bat: $name is not mended"
done
for name in 'my font.fnt' 'c+d.fnt' my; do
  same_bytes "$name" "$work/kept-$name" "mend.bat: $name changed"
done
[ ! -e font.fnt ] && [ ! -e mended/font.fnt ] && [ ! -e mended/c+d.fnt ] ||
  fail "mend.bat: made $(ls font.fnt mended/font.fnt mended/c+d.fnt 2>/dev/null)"
named=$(tr -d '\r' <not-mended.txt | sort)
[ "$named" = "c+d.fnt
my font.fnt: a blank in its name, not passed" ] || fail "mend.bat names as not mended: $named"
# A second run finds the folder of the first and touches nothing.
timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" cmd /c mend.bat </dev/null >"$work/out" 2>&1
status=$?
[ "$status" != 0 ] || fail "mend.bat ran again over its own folder"
same_bytes mended/a.fnt <(reference "$work/kept-a.fnt") "mend.bat's second run changed a mend"
cd "$work/d" || exit 1

# ---- the break key: SIGINT reaches the program as Ctrl+C

{ make_font brk.fnt 220; truncate -s $((1 << 30)) brk.fnt; }
rm -f brk.out
timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" "$exe" brk.fnt brk.out </dev/null >"$work/out" 2>/dev/null &
run_pid=$!
# Once the copy is under way.
for _ in $(seq 1000); do
  [ -s brk.out ] && break
  sleep 0.01
done
# While it is written, it is the user's alone.
[ "$(stat -c %a brk.out)" = 600 ] || fail "a destination being written: mode $(stat -c %a brk.out)"
kill -INT "$run_pid"
wait "$run_pid"
status=$?
[ "$status" = 255 ] || fail "a break: status $status"
grep -q '\*Break\*' "$work/out" || fail "a break: no *Break*: $(od -c "$work/out" | tail -n 4)"
size=$(stat -c %s brk.out)
[ "$size" -lt $(((1 << 30) - 92)) ] || fail "a break: the whole file was copied"
cmp -s -n "$size" brk.out <(reference brk.fnt) || fail "a break: the destination is no prefix of the mend"
# The destination it made never held the whole mend: it is still the user's alone.
case $(acl get brk.out) in *WD*) fail "a break: the destination it made is open to everyone: $(acl get brk.out)" ;; esac

# A serial device as the source waits for bytes that never come: the break ends the wait.
for device in COM1 AUX; do
  rm -f dev.out
  timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" "$exe" "$device" dev.out </dev/null >"$work/out" 2>/dev/null &
  run_pid=$!
  for _ in $(seq 500); do
    grep -q '==>' "$work/out" 2>/dev/null && break
    sleep 0.01
  done
  sleep 0.5
  kill -INT "$run_pid"
  started=$(date +%s%N)
  wait "$run_pid"
  status=$?
  took=$((($(date +%s%N) - started) / 1000000))
  [ "$status" = 255 ] || fail "a break while $device is read: status $status after $took ms"
  grep -q '\*Break\*' "$work/out" || fail "a break while $device is read: no *Break*: $(od -c "$work/out" | tail -n 4)"
  [ "$took" -lt 5000 ] || fail "a break while $device is read: ended only after $took ms"
done
rm -f dev.out

# CON where there is no console (standard handles on files): no such device.
{ printf '%s' "$banner"; progress CON DST.FNT; report "Device unavailable" 0100; } | expect
cw "$work/expected" CON dst.fnt
{ printf '%s' "$banner"; progress F.FNT CON; report "Device unavailable" 0110; } | expect
cw "$work/expected" f.fnt CON

if [ "$failures" != 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "end-to-end: all cases passed"
