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
#
# A case is a row, a line of the table (the row function and its checks are in rows.sh):
#
#   font held.fnt 300
#   hold held.fnt ""
#   row "a held source" "Permission denied 0100" held.fnt dst.fnt -- same held.fnt -- absent dst.fnt
#
# makes a font and keeps a copy of it, has another program hold it without sharing, runs
# `charweld held.fnt dst.fnt` and expects status 255 and, byte for byte, the banner, the
# progress line and the report of "Permission denied" at 0100; then the font holds the bytes it
# was made with, and there is no dst.fnt. Rows are grouped by behaviour, each group in a
# directory of its own; a new case goes into its group.
set -u

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/windows/rows.sh
. "$here/rows.sh"
exe=$(realpath "$1") as_windows=$(realpath "$2") holder=$(realpath "$3") lister=$(realpath "$4")
wine_run=$(realpath "$5") prefix=$(realpath -m "$6")

# How a row runs the program: which build, in which prefix, within how many seconds (scaled
# for slow builds, as every limit below is, as their CTest limits are), and through what.
charweld=$exe wine_prefix=$prefix limit=60 runner=(env)
factor=${CHARWELD_TIMEOUT_FACTOR:-1}

# Short names: a canonical name, the current directory included, has at most 129 characters.
work=$(mktemp -d /tmp/charweld-e2e.XXXXXX)
other_fs=$(mktemp -d /dev/shm/charweld-e2e.XXXXXX)
chmod 755 "$work"
mkdir "$work/kept" "$work/home" "$work/real"
# On the prefix's drive C:, a copy of a font and a hard link of it.
c_font=$prefix/drive_c/charweld-e2e-$$.fnt c_link=$prefix/drive_c/charweld-e2e-link-$$.fnt
# The user that Windows' own rules apply to: as root, nobody, in a prefix of its own.
if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/home")
  user_prefix=$work/home/prefix
else
  as_user=(env)
  user_prefix=$prefix
fi
cleanup() {
  rm -f "$prefix/dosdevices/${other_drive:-none}:" "$c_font" "$c_link"
  # The other user's wine server writes into its prefix as it ends, after its last program.
  if [ "$user_prefix" != "$prefix" ] && [ -d "$user_prefix" ]; then
    "${as_user[@]}" WINEPREFIX="$user_prefix" timeout 30 wineserver -w
  fi
  chmod -R u+w "$work" "$other_fs" 2>/dev/null
  rm -rf "$work" "$other_fs"
}
trap cleanup EXIT
# A drive letter that the prefix does not have, and one for another file system.
free_letters=()
for letter in q r s t u v w x y; do
  [ -e "$prefix/dosdevices/$letter:" ] || free_letters+=("$letter")
done
missing_drive=${free_letters[0]}
other_drive=${free_letters[1]}
ln -s "$other_fs" "$prefix/dosdevices/$other_drive:"

# ==== the table

section "sizes where the pieces change, and a large font"
for size in 0 79 80 118 219 220 221 $((3 << 20 | 5)); do
  font src.fnt "$size"
  rm -f dst.fnt
  row "size $size" mended src.fnt dst.fnt -- mend dst.fnt src.fnt -- same src.fnt
done
# The furthest position: a 2 GiB source fails at 2^31 - 1.
truncate -s $((2 << 30)) big.fnt
row "a 2 GiB source" "Bad record number 0140" big.fnt NUL
rm -f big.fnt

section "a new destination: the user's alone, mode 0600"
# A new destination is the user's alone, mode 0600 less the umask, while it is written and after,
# whatever its source allows: under wine a list set on a file gives the group the owner's
# rights, so that no list can be shown to allow no more than the source (where lists are
# Windows' own, the source's is given: below). A umask of 002 would leave the group writing;
# a directory's default access list is inherited, but with nothing in effect.
mkdir inheriting
setfacl -d -m u:12345:rwx,g::rwx,o::rwx inheriting 2>/dev/null
own_umask=$(umask)
umask 002
for mode in 600 644 640 664 444; do
  font source.fnt 3000 "$mode"
  row "a $mode source" mended source.fnt '.\copy.fnt' -- mend copy.fnt source.fnt -- private copy.fnt
  rm -f source.fnt copy.fnt
done
font source.fnt 3000 644
row "a 644 source, in a directory of a default access list" mended source.fnt 'inheriting\copy.fnt' \
  -- mend inheriting/copy.fnt source.fnt -- private inheriting/copy.fnt
umask "$own_umask"

section "missing sources, names that cannot be, drives and directories that do not exist"
# A missing source is not found: no file is made, an existing destination keeps its bytes, and
# mended under its own name it leaves no TEMP.#$%.
font dst.fnt 5000
row "a missing source, a destination" "File not found 0100" src.fnt dst.fnt -- absent src.fnt -- same dst.fnt
rm dst.fnt
row "a missing source, no destination" "File not found 0100" src.fnt dst.fnt -- absent src.fnt dst.fnt
row "a missing source under its own name" "File not found 0100" src.fnt src.fnt -- absent src.fnt 'TEMP.#$%'
# A name the program refuses touches no file.
refused() {  # refused OUTCOME SOURCE DESTINATION
  rm -f dst.fnt
  row "$2 $3" "$1" "$2" "$3" -- same f.fnt -- absent dst.fnt
}
font f.fnt 1000
mkdir sub
refused "Device unavailable 0100" "$missing_drive:\\x.fnt" dst.fnt
refused "Device unavailable 0110" f.fnt "$missing_drive:x.fnt"
refused "Device unavailable 0110" f.fnt "$missing_drive:\\x.fnt"
refused "Bad file name 0100" 'a<b.fnt' dst.fnt
refused "Bad file name 0110" f.fnt 'a>b'
refused "Bad file name 0110" f.fnt 'a|b'
refused "Bad file name 0100" 'a;b' dst.fnt
refused "Bad file name 0100" 'a+b' dst.fnt
refused "Bad file name 0110" f.fnt '[x]'
refused "Bad file name 0100" '*.fnt' dst.fnt
refused "Bad file name 0110" f.fnt 'sub\a?.fnt'
refused "Bad file name 0110" f.fnt '\\?\Z:\tmp\x'
refused "Bad file name 0110" f.fnt '\\.\x'
refused "Bad file name 0110" f.fnt '..\..\..\..\..\..\x'
refused "Path not found 0100" 'nodir\x.fnt' dst.fnt
refused "Path not found 0110" f.fnt 'nodir\x.fnt'
refused "Path not found 0110" f.fnt nodir/x.fnt
check "the rows above" -- names f.fnt sub

# A file another process holds without sharing: 70.
font held.fnt 300
hold held.fnt ""
row "a held destination" "Permission denied 0110" f.fnt held.fnt -- same f.fnt held.fnt
row "a held source" "Permission denied 0100" held.fnt dst.fnt -- same held.fnt -- absent dst.fnt
release

# A file size limit: 61.
#
# The Windows program cannot catch SIGXFSZ, which would end wine at once (status 153, no report,
# the destination cut where the limit fell): it is ignored, as a user who runs wine under a limit
# must ignore it. The write that passes the limit is then refused as on a full disk. A program
# holds a file meanwhile, so that wine's server, started by whichever wine program finds none,
# is not started under the limit.
font limit.fnt 300000
hold held.fnt rd
# shellcheck disable=SC2016 # the arguments of the shell that sets the limit
runner=(bash -c 'ulimit -f 100 && trap "" XFSZ && exec "$@"' under-a-limit)
row "a file size limit" "Disk full 0150" limit.fnt limit.out -- part_of_mend limit.out limit.fnt 102400 -- mode limit.out 600
runner=(env)
release

section "the same file under other names: 55, and the font untouched"
font f.fnt 1000
ln f.fnt link.fnt
mkdir sub
for other in "$(z_of "$PWD/f.fnt")" "$(upper "$(z_of "$PWD/f.fnt")")" '.\f.fnt' 'sub\..\f.fnt' './F.fnt' link.fnt; do
  row "f.fnt as $other" "File already open 0110" f.fnt "$other" -- same f.fnt
done
# Standard output is the destination.
row "standard output as the destination" "File already open 0110" f.fnt '..\out' -- same f.fnt
# Standard output that is the source, or the font of a same-name run: nothing goes into it, no
# file is touched, and the report goes to standard error.
row -o f.fnt "standard output as the source" "File already open 0100" f.fnt dst.fnt -- same f.fnt -- absent dst.fnt 'TEMP.#$%'
row -o f.fnt "standard output as the font" "File already open 0110" f.fnt f.fnt -- same f.fnt -- absent dst.fnt 'TEMP.#$%'
row -o link.fnt "standard output as the font, by other names" "File already open 0110" F.FNT f.fnt -- same f.fnt -- absent dst.fnt 'TEMP.#$%'

# One file through two drive letters, each with a volume serial of its own: the file's number,
# size and last write tell it. A hard link of the source on another drive is the source too.
cp f.fnt "$c_font"
keep "$c_font"
ln -f f.fnt "$c_link"
row "a file by C: and by Z:" "File already open 0110" "C:\\charweld-e2e-$$.fnt" "$(z_of "$c_font")" -- same f.fnt "$c_font"
row "a hard link on C: as the destination" "File already open 0110" f.fnt "C:\\charweld-e2e-link-$$.fnt" -- same f.fnt "$c_font"
row "a hard link on C: as the source" "File already open 0110" "C:\\charweld-e2e-link-$$.fnt" f.fnt -- same f.fnt "$c_font"
rm -f "$c_font" "$c_link"

# Two files on two mounts with equal numbers (the first file of a fresh tmpfs each) and a
# volume serial of 0 are two files: the mend goes ahead. The row runs in a mount namespace of its
# own, where the mounts are; wine opens files in its server, which is started within the
# namespace: no other may be running then.
# shellcheck disable=SC2016 # the scripts of the shells in the namespaces, whose $0 is $work
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null && command -v wineserver >/dev/null; then
  in_namespace=(unshare --mount --propagation private sh -c)
  mounts='mount -t tmpfs none "$0/m1" && mount -t tmpfs none "$0/m2" || exit 1
    : >"$0/m1/a.fnt" && : >"$0/m2/b.fnt" || exit 1
    if [ "$(stat -c %i "$0/m1/a.fnt")" != "$(stat -c %i "$0/m2/b.fnt")" ]; then
      echo "the first files of two mounts are numbered apart"
      exit 3
    fi'
  mkdir "$work/m1" "$work/m2"
  font "$work/two.fnt" 3000
  numbers=$("${in_namespace[@]}" "$mounts" "$work")
  numbered=$?
  if [ "$numbered" = 3 ]; then
    echo "two mounts: $numbers; case skipped"
  elif [ "$numbered" != 0 ]; then
    fail "two mounts: no tmpfs mounts in a mount namespace of its own"
  else
    runner=("${in_namespace[@]}" "$mounts"'
      cp "$0/two.fnt" "$0/m1/a.fnt" || exit 1
      "$@"
      status=$?
      cp "$0/m2/b.fnt" "$0/m.mended"
      exit "$status"' "$work")
    WINEPREFIX=$prefix timeout $((30 * factor)) wineserver -w
    row "two files of one number on two mounts" mended "$(z_of "$work/m1/a.fnt")" "$(z_of "$work/m2/b.fnt")" \
      -- mend "$work/m.mended" "$work/two.fnt"
    WINEPREFIX=$prefix timeout $((30 * factor)) wineserver -w
    runner=(env)
  fi
fi

section "the same name twice under wine: the mend goes through TEMP.#\$% in the current directory"
# Under wine an access list is a Linux file's permission bits, and one set on a file gives the
# group the owner's rights: no mend can be shown to allow no more than its font, so none takes
# a font's place. Each run says so, keeps the font as it was (its bytes and its mode) and
# removes its mend, wherever the mend had gone; the next run in the directory starts afresh.
font f.fnt 4321 600
row "a font of mode 0600" kept f.fnt f.fnt -- as_it_was f.fnt
font f.fnt 4321 644
row "a font of mode 0644" kept f.fnt f.fnt -- as_it_was f.fnt
mkdir sub
font sub/g.fnt 4321 640
row "a font in a subdirectory" kept 'sub\g.fnt' 'sub\g.fnt' -- as_it_was sub/g.fnt
rm -f sub/g.fnt
# Through a Linux symbolic link, the file it leads to is the font, in its own directory; the
# link stays a link.
font "$work/real/t.fnt" 4321 600
ln -s "$work/real/t.fnt" link2.fnt
row "a font through a symbolic link" kept link2.fnt link2.fnt -- as_it_was "$work/real/t.fnt" -- points link2.fnt "$work/real/t.fnt"
rm -f link2.fnt
# Fonts on another file system, reached by drive letter or by the path of the drive of the
# Linux root, whose volume serials wine gives as 0: the mend cannot be renamed there, and each
# font of a batch is kept.
for typed in "$other_drive:\\f.fnt" "$other_drive:\\g.fnt" "$(z_of "$other_fs")\\h.fnt"; do
  font "$other_fs/${typed##*\\}" 4321 644
  row "a font on another file system, as $typed" kept "$typed" "$typed" -- as_it_was "$other_fs/${typed##*\\}"
done

# A TEMP.#$% that is there is never used: one with bytes in it may be the only copy of a font
# (75), an empty one another run's that has only just made it (70). Both are kept.
font 'TEMP.#$%' 9000
font f.fnt 700
row "a TEMP.#\$% with bytes" "Path/File access error 0110" f.fnt f.fnt -- same f.fnt 'TEMP.#$%'
: >'TEMP.#$%'
keep 'TEMP.#$%'
row "an empty TEMP.#\$%" "Permission denied 0110" f.fnt f.fnt -- same f.fnt 'TEMP.#$%'
rm 'TEMP.#$%'

# A link named TEMP.#$%, which wine shows as the file it points to, or as nothing when it
# dangles: never followed, never made where it points.
printf 'keep me' >victim
keep victim
for target in victim nowhere; do
  font f.fnt 700
  ln -s "$target" 'TEMP.#$%'
  row "a link TEMP.#\$% to $target" "Path/File access error 0110" f.fnt f.fnt \
    -- same f.fnt victim -- absent nowhere -- points 'TEMP.#$%' "$target"
  rm -f 'TEMP.#$%'
done
rm -f victim

# Case twins on a directory that tells case apart: the second name is the other file, and the
# font beside a twin is not deleted, whichever name the final rename would have met.
font a.fnt 900
printf 'the other font' >A.FNT
keep A.FNT
row "case twins" kept a.fnt A.FNT -- same a.fnt A.FNT -- absent 'TEMP.#$%'
row "a font beside its case twin" kept a.fnt a.fnt -- same a.fnt A.FNT -- absent 'TEMP.#$%'
rm -f a.fnt A.FNT

# A short (8.3) name: no file of the short name is made.
font longfilename.fnt 1500
short_of longfilename.fnt
row "a short name" kept "$short" "$short" -- same longfilename.fnt -- count '*~*' 0
rm -f longfilename.fnt

# A read-only font: its mend, read-only as the font, goes all the same.
font f.fnt 700 444
row "a read-only font" kept f.fnt f.fnt -- as_it_was f.fnt
chmod 644 f.fnt

# The second name is TEMP.#$% itself: deleting it would delete the mended copy; a name that
# Windows shortens to TEMP.#$% (a trailing dot) is the open font. Nothing is made.
font 'temp.#$%' 100
row "TEMP.#\$% as the second name" "File already open 0110" 'temp.#$%' 'TEMP.#$%' -- same 'temp.#$%' -- count '*temp*' 1
font 'temp.#$%' 600
row "a name with a trailing dot" "File already open 0110" 'temp.#$%.' 'temp.#$%.' -- same 'temp.#$%' -- count '*temp*' 1
rm 'temp.#$%'

# Another run holds TEMP.#$% as a same-name run does: nothing is touched.
font f.fnt 700
hold 'TEMP.#$%' rd
row "TEMP.#\$% held" "Permission denied 0110" f.fnt f.fnt -- same f.fnt
release
rm -f 'TEMP.#$%'

# Two same-name runs in one directory at once: the second gets 70 and touches nothing; a break
# of the first during its copy leaves its font as it was.
head -c 220 /dev/urandom >slow.fnt
truncate -s $((1 << 30)) slow.fnt
font f.fnt 700
start slow.fnt slow.fnt -- test -s 'TEMP.#$%'
row "a second same-name run at once" "Permission denied 0110" f.fnt f.fnt -- same f.fnt
break_off "the first same-name run, broken off" -- size slow.fnt $((1 << 30)) -- absent 'TEMP.#$%'
rm -f slow.fnt

section "where access lists are Windows' own: what Windows users get, which wine never lets happen"
# charweld_as_windows is charweld with a host that takes wine's access lists for Windows' own
# (a build for the tests alone): a new destination gets its source's list, and a same-name mend
# takes its font's place. The lists are compared as they stand, the modes as wine makes them
# from a list that is set: the owner's entry gives the group the owner's rights, and a reading
# comes with execution (0600 gives 0770, 0644 0775).
charweld=$as_windows
listed_font() { font "$@"; keep_list "$1"; }  # listed_font NAME SIZE [MODE]: a font, its list kept

# A new destination is the user's alone while it is written, and then allowed what the source
# allows, narrower or wider than a new file: the list, and the mode wine works out from it.
font private.fnt 3000
usual=$(acl get private.fnt)
narrow=$(sed -E 's/^D:/D:P/; s/\(A;;[^;]*;;;WD\)//' <<<"$usual")
[ "$usual" != "$narrow" ] || fail "a new file is not open to everyone here: $usual"
for list in "$narrow" 'D:P(A;;FA;;;WD)'; do
  [ -z "$(acl set private.fnt "$list")" ] || fail "access list $list: not set"
  row "a source of list $list" mended private.fnt copy.fnt -- mend copy.fnt private.fnt -- list_of copy.fnt private.fnt
  rm -f copy.fnt
done
rm -f private.fnt

# A same-name run of a font mends it in its place: the bytes the mend's, the list the font's,
# and no TEMP.#$% left where the run is or where the font is.
in_place() { mend "$1" "$1"; list "$1" "$2"; no_mend_beside "$1"; }  # in_place FONT MODE_AFTER
listed_font f.fnt 4321 600
row "a font of mode 0600" mended f.fnt f.fnt -- in_place f.fnt 770
listed_font f.fnt 4321 644
row "a font of mode 0644" mended f.fnt f.fnt -- in_place f.fnt 775
# The mend goes into the font's directory before the font is deleted.
mkdir sub
listed_font sub/g.fnt 4321 640
row "a font in a subdirectory" mended 'sub\g.fnt' 'sub\g.fnt' -- in_place sub/g.fnt 770
rm -f sub/g.fnt
# Through a Linux symbolic link, the file it leads to is mended in its own directory, and the
# link stays a link to it.
listed_font "$work/real/t.fnt" 4321 604
ln -s "$work/real/t.fnt" link2.fnt
row "a font through a symbolic link" mended link2.fnt link2.fnt -- in_place "$work/real/t.fnt" 775 -- points link2.fnt "$work/real/t.fnt"
rm -f link2.fnt "$work/real/t.fnt"
# A short (8.3) name: the font keeps its long name, and no file of the short name is made.
listed_font longfilename.fnt 4321 600
short_of longfilename.fnt
row "a short name" mended "$short" "$short" -- in_place longfilename.fnt 770 -- count '*~*' 0
rm -f longfilename.fnt

# Where the font's name is not free once it is deleted, or the mend cannot reach it, the font
# stays, its bytes and its list as they were, and its mend goes.
# A case twin in a Linux directory: once the font is deleted, wine finds the twin by its name.
listed_font a.fnt 900
printf 'the other font' >A.FNT
keep A.FNT
row "a font beside its case twin" kept a.fnt a.fnt -- as_it_was a.fnt -- same A.FNT
row "case twins" kept a.fnt A.FNT -- as_it_was a.fnt -- same A.FNT
rm -f a.fnt A.FNT
# Fonts on another file system, by drive letter or through the drive of the Linux root (whose
# volume serials wine gives as 0): the mend cannot be moved there.
for typed in "$other_drive:\\f.fnt" "$(z_of "$other_fs")\\h.fnt"; do
  listed_font "$other_fs/${typed##*\\}" 2000
  row "a font on another file system, as $typed" kept "$typed" "$typed" -- as_it_was "$other_fs/${typed##*\\}"
done
# A read-only font cannot be deleted; nor one another program holds open (sharing its reading
# and deletion), whose deletion would stay pending on a volume that does not delete at once.
listed_font f.fnt 700 444
row "a read-only font" kept f.fnt f.fnt -- as_it_was f.fnt
chmod 644 f.fnt
listed_font f.fnt 700 644
hold f.fnt rd
row "a font another program holds open" kept f.fnt f.fnt -- as_it_was f.fnt
release
charweld=$exe

section "read-only files"
# A read-only destination, whoever runs the program: root too (wine lets root open a read-only
# file for writing, as Windows lets nobody), as CI runs this table.
font ro-src.fnt 900
font ro-dest.fnt 400
tool attrib +r ro-dest.fnt >/dev/null
row "a read-only destination (attrib +r)" "Path/File access error 0110" ro-src.fnt ro-dest.fnt \
  -- same ro-dest.fnt -- read_only ro-dest.fnt
chmod 644 ro-dest.fnt

section "read-only files, as a user that Windows' own rules apply to"
font f.fnt 500 444
font locked.fnt 100 444
[ "$(id -u)" != 0 ] || chown -R 65534:65534 "$work/home" .
runner=("${as_user[@]}") wine_prefix=$user_prefix limit=90
row "a read-only destination" "Path/File access error 0110" f.fnt locked.fnt -- same locked.fnt
# A read-only source is read. The new destination, made open to nobody, is then the user's alone
# to read and write: a user who is not root opens it again by its name.
row "a read-only source" mended f.fnt out.fnt -- mend out.fnt f.fnt -- mode out.fnt 600
runner=(env) wine_prefix=$prefix limit=60

section "the break key: SIGINT reaches the program as Ctrl+C"
font brk.fnt 220
truncate -s $((1 << 30)) brk.fnt
keep brk.fnt
start brk.fnt brk.out -- test -s brk.out
# While it is written, it is the user's alone.
check "a destination being written" -- mode brk.out 600
# The destination it made never held the whole mend: it is still the user's alone.
break_off "a break" -- part_of_mend brk.out brk.fnt -- closed brk.out

section "devices"
# A serial device as the source waits for bytes that never come: the break ends the wait.
for device in COM1 AUX; do
  rm -f dev.out
  start "$device" dev.out -- grep -q '==>' "$work/started"
  sleep 0.5
  break_off "a break while $device is read" 5000
done
rm -f dev.out
# CON where there is no console (standard handles on files): no such device.
font f.fnt 700
row "CON as the source" "Device unavailable 0100" CON dst.fnt -- absent dst.fnt
row "CON as the destination" "Device unavailable 0110" f.fnt CON -- same f.fnt

section "the zip's mend.bat in wine's cmd"
# A name with a blank is never passed (a file named as its first word stays untouched, and no
# file of its second word is made), names that cmd treats specially are mended, and each font
# not mended is named. Not rows: the program run is cmd, on the batch file, which runs charweld
# on each font of its folder; what it shows is its own, and the files tell what it did.
mend_bat() { timeout -k 5 $(($1 * factor)) "$wine_run" "$prefix" cmd /c mend.bat </dev/null >"$work/out" 2>&1; }
sed 's/$/\r/' "$here/../../packaging/windows/mend.bat" >mend.bat
cp "$exe" charweld.exe
for name in a.fnt 'e(1).fnt' '100%.fnt' 'x&y.fnt' 'b!c.fnt' 'my font.fnt' 'c+d.fnt' my; do
  font "$name" 700
done
mend_bat 120
for name in a.fnt 'e(1).fnt' '100%.fnt' 'x&y.fnt' 'b!c.fnt'; do
  check "mend.bat" -- mend "mended/$name" "$name"
done
check "mend.bat" -- same 'my font.fnt' 'c+d.fnt' my -- absent font.fnt mended/font.fnt mended/c+d.fnt
named=$(tr -d '\r' <not-mended.txt | sort)
[ "$named" = "c+d.fnt
my font.fnt: a blank in its name, not passed" ] || fail "mend.bat names as not mended: $named"
# A second run finds the folder of the first and touches nothing.
mend_bat 60
status=$?
[ "$status" != 0 ] || fail "mend.bat ran again over its own folder"
check "mend.bat's second run" -- mend mended/a.fnt a.fnt

if [ "$failures" != 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "end-to-end: all cases passed"
