#!/usr/bin/env bash
# Builds the Debian package from a configured build directory, lists it, lints it, and installs
# and removes it in a throwaway root. Usage: packaging/check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
cmake --build "$build" --target charweld compressed_docs
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/charweld_*.deb)
echo "== $(basename "$package")"
dpkg-deb -c "$package"
echo "== lintian (nothing below this line means no tags)"
lintian --fail-on error,warning --tag-display-limit 0 "$package"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# The throwaway root has no libc package of its own: the dependencies are the host's.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$package" >/dev/null 2>&1
echo "== installed into a throwaway root"
dpkg --root="$root" -L charweld
# charweld ends every run with status 255.
banner=$("$root/usr/bin/charweld" || true)
[[ $banner == "CHARWELD     Rev 1.1"* ]]
dpkg --root="$root" --force-depends -r charweld >/dev/null 2>&1
if [ -e "$root/usr/bin/charweld" ] || [ -e "$root/usr/share/man/man1/charweld.1.gz" ]; then
  echo "dpkg -r left files behind" >&2
  exit 1
fi
echo "== removed again"
