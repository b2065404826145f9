#!/bin/bash
# Runs the tests of a mingw64 or mingw32 build under Wine.
#   tools/wine-ctest.sh <builddir> [ctest arguments...]
# The build gets a Wine prefix of its own (<builddir>/wineprefix, created on first use): a
# 64-bit prefix, which runs x64 and x86 programs alike (cmake/wine-run.sh picks the loader).
# One persistent wineserver and a finished wineboot before ctest: otherwise every test
# program waits about 3 s for Wine's background processes to start and settle.
set -euo pipefail

if [[ $# -lt 1 || ! -f "$1/CMakeCache.txt" ]]; then
  echo "usage: tools/wine-ctest.sh <mingw64 or mingw32 build dir> [ctest arguments...]" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
shift

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
for program in "$WINE" "$WINESERVER"; do
  [[ -x "$program" ]] || { echo "wine-ctest: $program is missing (tools/install-deps.sh installs wine64)" >&2; exit 2; }
done
if grep -q '^CMAKE_TOOLCHAIN_FILE:.*toolchain-mingw32' "$build_dir/CMakeCache.txt" && [[ ! -x /usr/lib/wine/wine ]]; then
  echo "wine-ctest: /usr/lib/wine/wine is missing (tools/install-deps.sh installs wine32:i386)" >&2
  exit 2
fi

# cmake/wine-run.sh, CTest's emulator, takes the same prefix from VEX_WINEPREFIX.
export VEX_WINEPREFIX="$build_dir/wineprefix"
export WINEPREFIX="$VEX_WINEPREFIX"
export WINEDEBUG=-all
# winscard=n,b: a program with the WinSCard double of tests/rig next to it gets the
# double, every other one Wine's own stub.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winscard=n,b"
export WINESERVER

stop_wineserver() { "$WINESERVER" -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT

mkdir -p "$WINEPREFIX"
"$WINESERVER" -p </dev/null >/dev/null 2>&1
"$WINE" wineboot </dev/null >/dev/null 2>&1 || true

ctest --test-dir "$build_dir" "$@"
