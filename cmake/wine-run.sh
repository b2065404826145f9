#!/bin/sh
# CTest's cross-compiling emulator for the Windows builds: runs one test program under Wine,
# with Wine's 64-bit loader for an x64 program and its 32-bit loader for an x86 one (the
# prefix is a 64-bit one, which runs both).
# The Wine prefix belongs to the build tree: $VEX_WINEPREFIX when set (tools/wine-ctest.sh
# sets it), otherwise <build dir>/wineprefix, the build dir being the nearest folder above
# the program that holds a CMakeCache.txt. Run the tests through tools/wine-ctest.sh: it
# starts one persistent wineserver for the whole run, which saves seconds per test.

find_build_dir() {
  dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd) || return 1
  while [ -n "$dir" ] && [ "$dir" != / ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then
      echo "$dir"
      return 0
    fi
    dir=$(dirname "$dir")
  done
  return 1
}

if [ -z "$VEX_WINEPREFIX" ]; then
  if build_dir=$(find_build_dir "$1"); then
    VEX_WINEPREFIX=$build_dir/wineprefix
  else
    echo "wine-run.sh: cannot tell the build tree of '$1'; set VEX_WINEPREFIX" >&2
    exit 2
  fi
fi
WINEPREFIX=$VEX_WINEPREFIX
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko installer prompts; no debugger: with winedbg a crashing program can
# exit 0 and count as passed.
# winscard=n,b: a program with the WinSCard double of tests/rig next to it gets the
# double, every other one Wine's own stub.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winscard=n,b"

# The program's machine, from its PE header: 0x14c is x86.
pe_machine() {
  pe_offset=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$pe_offset" ] && od -An -t x2 -j $((pe_offset + 4)) -N 2 "$1" 2>/dev/null | tr -d ' '
}
if [ "$(pe_machine "$1")" = 014c ]; then
  exec /usr/lib/wine/wine "$@"
fi
exec /usr/lib/wine/wine64 "$@"
