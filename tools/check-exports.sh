#!/bin/bash
# Checks what the product library exports: exactly Load and VirtualChannelEntry, on Windows
# with the ordinals the hosts expect (Load @1, VirtualChannelEntry @2); on Linux also
# FreeRDP's extended entry VirtualChannelEntryEx.
#   tools/check-exports.sh [build dir...]     (default: build/linux build/mingw64 build/mingw32)
# Every build dir given must hold the library. Until the host adapters exist in the source
# tree the library may export nothing at all ("no exports yet"); any stray export fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [[ $# -eq 0 ]]; then
  set -- build/linux build/mingw64 build/mingw32
fi

# The adapters define the entries; once they are in the tree, an empty export list is a fault.
if grep -rqs --include='*.cpp' --include='*.def' -e 'VirtualChannelEntry' virtualchannelsc hosts; then
  entries_expected=1
else
  entries_expected=0
fi

failures=0
fail() { echo "check-exports: FAIL: $*"; failures=$((failures + 1)); }

# Prints "name ordinal" per export of a DLL, from objdump's export tables.
dll_exports() {
  local objdump=$1 dll=$2
  "$objdump" -p "$dll" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF; in_eat = 1; next }
    /^\[Ordinal\/Name Pointer\] Table/      { in_names = 1; next }
    /^[[:space:]]*$/                        { in_eat = 0; in_names = 0; next }
    in_eat && /^[[:space:]]*\[/             { addresses++ }
    in_names && /^[[:space:]]*\[/ {
      index_text = $0; sub(/^[[:space:]]*\[[[:space:]]*/, "", index_text); sub(/\].*/, "", index_text)
      print $NF, index_text + base; named++
    }
    END { if (addresses > named) print "<exported by ordinal only>", addresses - named }'
}

check_list() {
  local library=$1 expected=$2 actual=$3
  if [[ "$actual" == "$expected" ]]; then
    echo "check-exports: ok: $library exports" $(cut -d' ' -f1 <<<"$actual")
  elif [[ -z "$actual" && $entries_expected -eq 0 ]]; then
    echo "check-exports: ok: $library: no exports yet (the host adapters add Load and VirtualChannelEntry)"
  elif [[ -z "$actual" ]]; then
    fail "$library exports nothing; expected:" $expected
  else
    fail "$library exports:"
    sed 's/^/    /' <<<"$actual"
    echo "  expected:"
    sed 's/^/    /' <<<"$expected"
  fi
}

for build_dir in "$@"; do
  if [[ ! -d "$build_dir" ]]; then
    fail "no build dir $build_dir"
    continue
  fi
  so=$(find "$build_dir" -name 'libvexVCClientSC.so' -not -path '*/wineprefix/*' | head -n1)
  dll=$(find "$build_dir" -name 'vexVCClientSC.dll' -not -path '*/wineprefix/*' | head -n1)
  if [[ -n "$so" ]]; then
    actual=$(nm -D --defined-only "$so" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
    check_list "$so" $'Load\nVirtualChannelEntry\nVirtualChannelEntryEx' "$actual"
  elif [[ -n "$dll" ]]; then
    case $(objdump -f "$dll" 2>/dev/null | sed -n 's/.*file format //p') in
      pei-i386) objdump_program=i686-w64-mingw32-objdump ;;
      *) objdump_program=x86_64-w64-mingw32-objdump ;;
    esac
    actual=$(dll_exports "$objdump_program" "$dll" | sort)
    check_list "$dll" $'Load 1\nVirtualChannelEntry 2' "$actual"
  else
    fail "no libvexVCClientSC.so or vexVCClientSC.dll in $build_dir"
  fi
done

if [[ $failures -ne 0 ]]; then
  echo "check-exports: $failures failure(s)"
  exit 1
fi
