#!/usr/bin/env bash
# The end-to-end table of the Windows build: runs charweld.exe under wine on real files and
# checks the status, every byte of the console output and the files after each run.
#
#   end_to_end.sh CHARWELD_EXE HOLD_FILE_EXE ACCESS_LIST_EXE WINE_RUN PREFIX
#
# WINE_RUN is cmake/wine-run.sh and PREFIX the build's wine prefix. As root, the read-only
# cases run as the user nobody (65534), in a prefix of that user's own.
set -u

exe=$(realpath "$1") holder=$(realpath "$2") lister=$(realpath "$3") wine_run=$(realpath "$4")
prefix=$(realpath -m "$5")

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
# the status and the output.
cw() {
  local expected=$1
  shift
  timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" "$exe" "$@" </dev/null >"$work/out" 2>"$work/err"
  local status=$?
  [ "$status" = 255 ] || fail "charweld $*: status $status, not 255"
  cmp -s "$expected" "$work/out" || {
    fail "charweld $*: output differs"
    od -c "$work/out" | head -n 12
    echo "expected:"
    od -c "$expected" | head -n 12
  }
}

expect() { cat >"$work/expected"; }

same_bytes() { cmp -s "$1" "$2" || fail "$3 ($(stat -c %s "$1" 2>&1) bytes against $(wc -c <"$2"))"; }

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

# A missing source is created empty; an existing destination is overwritten.
rm -f src.fnt
make_font dst.fnt 5000
{ printf '%s' "$banner"; progress SRC.FNT DST.FNT; } | expect
cw "$work/expected" src.fnt dst.fnt
[ -f src.fnt ] && [ ! -s src.fnt ] || fail "a missing source is not created empty"
same_bytes dst.fnt <(printf 'ational\r\n\032') "a missing source does not give the piece alone"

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
    timeout -k 5 $((60 * factor)) "$2" "$3" "$4" "$5" "$6" </dev/null >"$1/m.out" 2>/dev/null
    cp "$1/m2/b.fnt" "$1/m.mended"' sh "$work" "$wine_run" "$prefix" "$exe" "$(z_of "$work/m1/a.fnt")" "$(z_of "$work/m2/b.fnt")"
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
[ "$(ls | sort | tr '\n' ' ')" = "f.fnt kept link.fnt src.fnt sub " ] || fail "names were made: $(ls)"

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

# ---- the same name twice: the mend goes through TEMP.#$% in the current directory

same_name() {  # same_name NAME_AS_TYPED LINUX_PATH
  local typed=$1 path=$2 name
  name=$(upper "$typed")
  make_font "$path" 4321
  cp "$path" "$work/font.kept"
  { printf '%s' "$banner"; progress "$name" "$name"; } | expect
  cw "$work/expected" "$typed" "$typed"
  same_bytes "$path" <(reference "$work/font.kept") "same name $typed: the font is not mended"
  [ ! -e 'TEMP.#$%' ] || fail "same name $typed: TEMP.#\$% is left"
}
same_name f.fnt f.fnt
same_name 'sub\g.fnt' sub/g.fnt
# The rename gives the font its name as typed.
make_font sub/g.fnt 1234
cp sub/g.fnt "$work/font.kept"
{ printf '%s' "$banner"; progress 'SUB/G.FNT' 'SUB/G.FNT'; } | expect
cw "$work/expected" 'sub/G.FNT' 'sub/G.FNT'
[ "$(ls sub)" = G.FNT ] || fail "the mended font is not named as typed: $(ls sub)"
same_bytes sub/G.FNT <(reference "$work/font.kept") "same name sub/G.FNT: the font is not mended"
rm sub/G.FNT
[ ! -e 'sub/TEMP.#$%' ] || fail "TEMP.#\$% went into the font's directory"
# The mended font keeps its access list, narrower or wider than a new file's in the current
# directory (under wine the list is the Linux mode: both are compared).
acl() { timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" "$lister" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
make_font sub/acl.fnt 800
usual=$(acl get 'sub\acl.fnt')
narrow=$(sed -E 's/^D:/D:P/; s/\(A;;[^;]*;;;WD\)//' <<<"$usual")
[ "$usual" != "$narrow" ] || fail "a new file is not open to everyone here: $usual"
for list in "$narrow" 'D:P(A;;FA;;;WD)'; do
  make_font sub/acl.fnt 800
  cp sub/acl.fnt "$work/font.kept"
  [ -z "$(acl set 'sub\acl.fnt' "$list")" ] || fail "access list $list: not set"
  before="$(acl get 'sub\acl.fnt') $(stat -c %a sub/acl.fnt)"
  { printf '%s' "$banner"; progress 'SUB\ACL.FNT' 'SUB\ACL.FNT'; } | expect
  cw "$work/expected" 'sub\acl.fnt' 'sub\acl.fnt'
  same_bytes sub/acl.fnt <(reference "$work/font.kept") "access list $list: the font is not mended"
  after="$(acl get 'sub\acl.fnt') $(stat -c %a sub/acl.fnt)"
  [ "$after" = "$before" ] || fail "access list $list: the mended font has $after, not $before"
done
rm -f sub/acl.fnt
# A TEMP.#$% left over with bytes in it may be the only copy of a font: refused, kept. An empty
# one is used.
make_font 'TEMP.#$%' 9000
cp 'TEMP.#$%' "$work/leftover.kept"
make_font f.fnt 700
cp f.fnt kept
{ printf '%s' "$banner"; progress F.FNT F.FNT; report "Path/File access error" 0110; } | expect
cw "$work/expected" f.fnt f.fnt
same_bytes f.fnt kept "a leftover TEMP.#\$% with bytes: the font changed"
same_bytes 'TEMP.#$%' "$work/leftover.kept" "a leftover TEMP.#\$% with bytes was cut"
: >'TEMP.#$%'
same_name f.fnt f.fnt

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
{ printf '%s' "$banner"; progress A.FNT A.FNT; printf 'Cannot delete A.FNT\r\nCannot rename TEMP.#$%% to A.FNT\r\n'; } | expect
cw "$work/expected" a.fnt A.FNT
same_bytes a.fnt kept "case twins: the font read changed"
[ "$(cat A.FNT)" = "the other font" ] || fail "case twins: the other file was deleted"
same_bytes 'TEMP.#$%' <(reference kept) "case twins: TEMP.#\$% does not hold the mend"
rm -f a.fnt A.FNT 'TEMP.#$%'

# A short (8.3) name: the mend takes the font's own long name.
make_font longfilename.fnt 1500
cp longfilename.fnt kept
short=$(timeout -k 5 $((30 * factor)) "$wine_run" "$prefix" winepath -s longfilename.fnt 2>/dev/null | head -n 1)
[ -n "$short" ] && [ "$short" != longfilename.fnt ] || fail "no short name for longfilename.fnt: '$short'"
{ printf '%s' "$banner"; progress "$(upper "$short")" "$(upper "$short")"; } | expect
cw "$work/expected" "$short" "$short"
same_bytes longfilename.fnt <(reference kept) "a short name: the font is not mended under its long name"
[ "$(ls | grep -ci '~')" = 0 ] || fail "a short name: a file of the short name was made: $(ls)"
rm -f longfilename.fnt

# A font held open by a program that allows its deletion: it is deleted only where the name
# goes at once; a deletion left pending would take the font away when the program closes it.
make_font f.fnt 700
cp f.fnt kept
hold f.fnt rd
timeout -k 5 $((60 * factor)) "$wine_run" "$prefix" "$exe" f.fnt f.fnt </dev/null >"$work/out" 2>/dev/null
release
{ printf '%s' "$banner"; progress F.FNT F.FNT; printf 'Cannot delete F.FNT\r\nCannot rename TEMP.#$%% to F.FNT\r\n'; } | expect
if cmp -s "$work/out" "$work/expected"; then
  same_bytes f.fnt kept "a held font that could not be deleted changed"
  same_bytes 'TEMP.#$%' <(reference kept) "a held font: TEMP.#\$% does not hold the mend"
else
  { printf '%s' "$banner"; progress F.FNT F.FNT; } | expect
  same_bytes "$work/out" "$work/expected" "a held font: neither kept nor mended: $(od -c "$work/out" | tail -n 4)"
  same_bytes f.fnt <(reference kept) "a held font: the font is not mended once the holder is gone"
fi
rm -f 'TEMP.#$%'

# The second name is TEMP.#$% itself: deleting it would delete the mended copy.
{ printf '%s' "$banner"; progress 'TEMP.#$%' 'TEMP.#$%'; report "File already open" 0110; } | expect
cw "$work/expected" 'temp.#$%' 'TEMP.#$%'
rm 'temp.#$%'  # the source, created empty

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

# A read-only font cannot be deleted: it stays, and the mend stays in TEMP.#$%.
chmod 444 f.fnt
{ printf '%s' "$banner"; progress F.FNT F.FNT; printf 'Cannot delete F.FNT\r\nCannot rename TEMP.#$%% to F.FNT\r\n'; } | expect
cw "$work/expected" f.fnt f.fnt
same_bytes f.fnt kept "a read-only font changed"
same_bytes 'TEMP.#$%' <(reference kept) "a read-only font: TEMP.#\$% does not hold the mend"
chmod 644 f.fnt
rm -f 'TEMP.#$%'

# Fonts on another drive, a tmpfs: TEMP.#$% cannot be renamed there, so nothing is deleted; the
# next font of the batch is refused, since TEMP.#$% holds the first one's mend.
ln -s "$other_fs" "$prefix/dosdevices/$other_drive:"
make_font "$other_fs/f.fnt" 2000
make_font "$other_fs/g.fnt" 2100
cp "$other_fs/f.fnt" kept
cp "$other_fs/g.fnt" kept.g
typed="$other_drive:\\f.fnt"
{ printf '%s' "$banner"; progress "$(upper "$typed")" "$(upper "$typed")"; printf 'Cannot rename TEMP.#$%% to %s\r\n' "$(upper "$typed")"; } | expect
cw "$work/expected" "$typed" "$typed"
typed="$other_drive:\\g.fnt"
{ printf '%s' "$banner"; progress "$(upper "$typed")" "$(upper "$typed")"; report "Path/File access error" 0110; } | expect
cw "$work/expected" "$typed" "$typed"
same_bytes "$other_fs/f.fnt" kept "a font on another drive changed"
same_bytes "$other_fs/g.fnt" kept.g "the second font on another drive changed"
same_bytes 'TEMP.#$%' <(reference kept) "a font on another drive: TEMP.#\$% does not hold the mend"
rm -f 'TEMP.#$%' kept.g

# ---- the furthest position: a 2 GiB source fails at 2^31 - 1

truncate -s $((2 << 30)) big.fnt
{ printf '%s' "$banner"; progress BIG.FNT NUL; report "Bad record number" 0140; } | expect
cw "$work/expected" big.fnt NUL
rm -f big.fnt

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
# A read-only source is read.
{ printf '%s' "$banner"; progress F.FNT OUT.FNT; } | expect
run_as_user f.fnt out.fnt
same_bytes "$work/out" "$work/expected" "a read-only source: output $(od -c "$work/out" | head -n 8)"
same_bytes out.fnt <(reference "$work/ro.kept") "a read-only source is not mended"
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
kill -INT "$run_pid"
wait "$run_pid"
status=$?
[ "$status" = 255 ] || fail "a break: status $status"
grep -q '\*Break\*' "$work/out" || fail "a break: no *Break*: $(od -c "$work/out" | tail -n 4)"
size=$(stat -c %s brk.out)
[ "$size" -lt $(((1 << 30) - 92)) ] || fail "a break: the whole file was copied"
cmp -s -n "$size" brk.out <(reference brk.fnt) || fail "a break: the destination is no prefix of the mend"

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
