#!/usr/bin/env bash
# Builds the Debian package from a configured build directory; then for each Debian package
# there (that one, and those of other CPUs the packages preset leaves beside it): lists it,
# lints it, checks that its binary is of its architecture and hardened (check-hardening.sh,
# with the unstripped binary of the build it came from, found by its build ID), and installs,
# runs and removes it in a throwaway root; where the build made the page, checks that each holds
# it. A binary of a CPU this machine does not run goes through qemu-user-static.
# Usage: packaging/check-package.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
cmake --build "$build" --target charweld compressed_docs
(cd "$build" && cpack -G DEB >/dev/null)

# What file(1) says of a binary of each Debian architecture, and what runs it here.
declare -A machine=([amd64]="x86-64" [i386]="Intel 80386" [arm64]="ARM aarch64" [s390x]="IBM S/390")
declare -A runner=([arm64]="qemu-aarch64-static" [s390x]="qemu-s390x-static")

build_id() { readelf -nW "$1" 2>/dev/null | sed -n 's/.*Build ID: *//p'; }

check() {
  local package=$1
  local architecture
  architecture=$(dpkg-deb -f "$package" Architecture)
  echo "== $(basename "$package")"
  dpkg-deb -c "$package"
  echo "== lintian (nothing below this line means no tags)"
  lintian --fail-on error,warning --tag-display-limit 0 "$package"

  root=$(mktemp -d)
  trap 'rm -rf "$root"' RETURN
  mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
  touch "$root/var/lib/dpkg/status"
  # The throwaway root has no libc package of its own: the dependencies are the host's.
  dpkg --root="$root" --force-depends --force-architecture --force-script-chrootless -i "$package" >/dev/null 2>&1
  echo "== installed into a throwaway root"
  dpkg --root="$root" -L charweld
  local kind
  kind=$(file -b "$root/usr/bin/charweld")
  if [[ $kind != *"${machine[$architecture]:-?}"* ]]; then
    echo "the $architecture package holds a binary of another CPU: $kind" >&2
    exit 1
  fi
  local id built=""
  id=$(build_id "$root/usr/bin/charweld")
  for candidate in "$build/charweld" "$build"/for/*/charweld; do
    if [ -f "$candidate" ] && [ "$(build_id "$candidate")" = "$id" ]; then
      built=$candidate
    fi
  done
  if [ -z "$id" ] || [ -z "$built" ]; then
    echo "the $architecture package's binary comes from no build in $build (build ID ${id:-none})" >&2
    exit 1
  fi
  "$here/check-hardening.sh" "$root/usr/bin/charweld" "$built"
  # charweld ends every run with status 255.
  local banner
  banner=$(${runner[$architecture]:-} "$root/usr/bin/charweld" || true)
  [[ $banner == "CHARWELD     Rev 1.1"* ]]
  # Where the build made the page, every package holds it as it was made.
  if [ -n "$page" ] && ! cmp -s "$page" "$root/usr/share/charweld/charweld-page.html"; then
    echo "the $architecture package lacks the page $page, or holds another" >&2
    exit 1
  fi
  dpkg --root="$root" --force-depends -r charweld >/dev/null 2>&1
  if [ -e "$root/usr/bin/charweld" ] || [ -e "$root/usr/share/man/man1/charweld.1.gz" ]; then
    echo "dpkg -r left files behind" >&2
    exit 1
  fi
  echo "== removed again"
}

page=$(find "$build" -maxdepth 1 -name 'charweld-page.html' | head -n 1)
for package in "$build"/charweld_*.deb; do
  check "$package"
done
