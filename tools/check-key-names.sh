#!/bin/bash
# Checks that a built product library holds every named key constant that
# settings/key_names.cpp defines: a linker leaves out an object of a static library that
# nothing references, and with it the constants.
#   tools/check-key-names.sh <library (.so or .dll)>
# Reads the library's symbol table, local symbols included. Exit status: 0 all present,
# 1 some missing (named), 125 when the library has no symbol table (stripped: cannot tell).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
library=${1:?usage: tools/check-key-names.sh <library>}

mapfile -t expected < <(sed -n 's/^const std::string \(gKey_[A-Za-z0-9_]*\) .*/\1/p' \
                          "$root/settings/key_names.cpp" | sort -u)
if [[ ${#expected[@]} -eq 0 ]]; then
  echo "check-key-names: FAIL: no constants found in settings/key_names.cpp"
  exit 1
fi

symbols=$(nm -C "$library" 2>/dev/null) || { echo "check-key-names: FAIL: cannot read $library"; exit 1; }
if [[ -z $symbols ]]; then
  echo "check-key-names: $library has no symbol table: cannot tell"
  exit 125
fi
# Objects in data or zero-filled sections: "<address> d gKey_name[abi:cxx11]".
present=$(sed -n 's/^[0-9a-fA-F]* [bBdD] \(gKey_[A-Za-z0-9_]*\).*/\1/p' <<<"$symbols" | sort -u)
missing=$(comm -23 <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "$present"))
if [[ -n $missing ]]; then
  echo "check-key-names: FAIL: $library lacks $(wc -l <<<"$missing") of ${#expected[@]} named key constants:"
  printf '  %s\n' $missing
  exit 1
fi
echo "check-key-names: ok: $library holds all ${#expected[@]} named key constants"
