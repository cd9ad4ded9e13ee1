#!/bin/sh
# Runs a Windows program under wine, in a wine prefix of the build's own. The mingw-w64
# toolchain file makes this script the emulator, so CMake calls it for every program that the
# build or CTest runs:
#
#   wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#
# PREFIX is made on first use, which takes a few seconds; later runs start in a fraction of one.
# WINE names the wine program when it is not wine64 or wine on PATH. The exit status, standard
# input, output and error are the program's.
set -eu

if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
prefix=$1
shift
# wine takes only an absolute prefix.
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;;
esac

if [ -z "${WINE:-}" ]; then
  WINE=$(command -v wine64 || command -v wine) || {
    echo "wine-run.sh: no wine64 or wine on PATH; install wine (or set WINE)" >&2
    exit 127
  }
fi

# Wine maps what every Windows process expects at fixed addresses; where the kernel has put
# something there first at random, it fails to start the program ("failed to map the shared
# user data", status 1, nothing run: about once in a thousand starts here). Without the
# randomisation of the address space (setarch -R) nothing lies there.
machine=$(uname -m)

export WINEPREFIX="$prefix"
# Only the program's own output: without this, wine writes its fixme and error messages to
# standard error, in among the program's.
export WINEDEBUG=-all

# Tests run in parallel, and the first few may all find the prefix missing: one makes it while
# the others wait. The stamp is written last, so a prefix left half made is made again.
if [ ! -e "$prefix/.made" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -e "$prefix/.made" ]; then
      # No Mono or Gecko: wine would otherwise offer to install them, and a console program
      # needs neither. The lock is closed for wine, whose server and services outlive this
      # command and would hold it for seconds more.
      if ! WINEDLLOVERRIDES="mscoree,mshtml=" setarch "$machine" -R "$WINE" wineboot --init </dev/null >/dev/null 2>&1 9>&-; then
        echo "wine-run.sh: wine could not make the prefix $prefix" >&2
        exit 1
      fi
      touch "$prefix/.made"
    fi
  ) 9>"$prefix.lock"
fi

exec setarch "$machine" -R "$WINE" "$@"
