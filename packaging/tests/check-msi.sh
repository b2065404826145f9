#!/bin/bash
# Builds the MSI installers of an x64 and an x86 mingw-w64 build tree (the mingw64-release
# and mingw32-release presets': optimised) and checks them: the files they hold, their
# tables (msiinfo), then each installed and uninstalled under Wine in a private prefix: the
# files, the registered add-in, the installed DLL loaded through the registered path by
# the installed probe, and nothing left after uninstalling. Then the ICA client's driver
# list as the 32-bit installer's helper edits it.
#
#   packaging/tests/check-msi.sh X64_BUILD_DIR X86_BUILD_DIR WORK_DIR
#
# The last line is "msi: PASS" or "msi: FAIL (N checks failed)".
set -uo pipefail

usage="usage: check-msi.sh X64_BUILD_DIR X86_BUILD_DIR WORK_DIR"
x64_build=$(cd "${1:?$usage}" && pwd)
x86_build=$(cd "${2:?$usage}" && pwd)
work=${3:?$usage}

failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }
expect() { # expect WHAT ACTUAL EXPECTED
  if [[ $2 == "$3" ]]; then ok "$1"; else bad "$1: got '$2', expected '$3'"; fi
}
finish() {
  if [[ $failures -eq 0 ]]; then echo "msi: PASS"; exit 0; fi
  echo "msi: FAIL ($failures checks failed)"
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

cache() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
declare -A msi
for arch in x64 x86; do
  build_var=${arch}_build
  build=${!build_var}
  msi[$arch]=$(cache "$build" VEX_MSI_PATH)
  rm -f "${msi[$arch]}"
  if cmake --build "$build" --target msi >"$work/build-$arch.log" 2>&1 && [[ -f ${msi[$arch]} ]]; then
    ok "built $(basename "${msi[$arch]}")"
  else
    tail -n 30 "$work/build-$arch.log"
    bad "cmake --build $build --target msi"
    finish
  fi
done

# ---- what they hold: the optimised builds. Every compile unit of each build tree's DLL and
# programs names -O2 in its debug information (a Debug tree names none), and the MSI's
# file carries the same code (the same .text section: a PE file's stripped copy differs in
# its time stamp).
text_of() { "$1" -O binary --only-section=.text "$2" "$3"; }  # text_of OBJCOPY FILE OUT
for arch in x64 x86; do
  build_var=${arch}_build
  build=${!build_var}
  objdump=$(cache "$build" CMAKE_OBJDUMP) objcopy=$(cache "$build" CMAKE_OBJCOPY)
  extracted=$work/extracted-$arch
  mkdir -p "$extracted"
  msiextract -C "$extracted" "${msi[$arch]}" >/dev/null 2>&1
  shipped=(virtualchannelsc/vexVCClientSC/vexVCClientSC.dll virtualchannelsc/vexVCClientSC/vexcard-probe.exe)
  [[ $arch == x86 ]] && shipped+=(packaging/vexcard-ica-setup.exe)
  for file in "${shipped[@]}"; do
    name=$(basename "$file")
    producers=$("$objdump" --dwarf-depth=1 --dwarf=info "$build/$file" 2>/dev/null | grep DW_AT_producer)
    units=$(grep -c . <<<"$producers") unoptimised=$(grep -Evc -- ' -O[23s]( |$)' <<<"$producers")
    [[ -n $producers && $unoptimised -eq 0 ]] && ok "$arch: $name is built with -O2 ($units compile units)" ||
      bad "$arch: $unoptimised of $units compile units of $build/$file are not optimised"
    in_msi=$(find "$extracted" -name "$name" -type f | head -n 1)
    if [[ -n $in_msi ]] && text_of "$objcopy" "$build/$file" "$work/$arch-$name.text" &&
       text_of "$objcopy" "$in_msi" "$work/$arch-$name.msi.text" &&
       cmp -s "$work/$arch-$name.text" "$work/$arch-$name.msi.text"; then
      ok "$arch: the MSI's $name is the build tree's"
    else
      bad "$arch: the MSI's $name ('$in_msi') is not $build/$file"
    fi
  done
done

# ---- the tables
table() { msiinfo export "$1" "$2" | tail -n +4 | tr -d '\r'; }  # rows, without the header
property() { table "$1" Property | awk -F'\t' -v p="$2" '$1 == p {print $2}'; }
sequence_of() { table "$1" InstallExecuteSequence | awk -F'\t' -v a="$2" '$1 == a {print $3}'; }
guid='^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$'

version=$(property "${msi[x64]}" ProductVersion)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] && ok "ProductVersion $version has three fields" ||
  bad "ProductVersion '$version' is not major.minor.build"
expect "both installers have the same version" "$(property "${msi[x86]}" ProductVersion)" "$version"
for code in ProductCode UpgradeCode; do
  for arch in x64 x86; do
    [[ $(property "${msi[$arch]}" $code) =~ $guid ]] && ok "$arch $code is an upper-case GUID" ||
      bad "$arch $code '$(property "${msi[$arch]}" $code)' is not an upper-case GUID"
  done
  [[ $(property "${msi[x64]}" $code) != "$(property "${msi[x86]}" $code)" ]] &&
    ok "x64 and x86 have $code values of their own" || bad "x64 and x86 share their $code"
done

for arch in x64 x86; do
  m=${msi[$arch]}
  template=$(msiinfo suminfo "$m" | sed -n 's/^Template: //p' | tr -d '\r')
  expect "$arch: platform in the summary" "$template" "$([[ $arch == x64 ]] && echo 'x64;1033' || echo 'Intel;1033')"

  # A major upgrade: an older version of the same upgrade code is found and removed, a
  # newer one stops the install.
  upgrade=$(property "$m" UpgradeCode)
  # Upgrade code, lowest version, highest version, attributes (1 migrate the features, 2
  # detect only), property.
  expect "$arch: Upgrade table" "$(table "$m" Upgrade | awk -F'\t' '{print $1, $2, $3, $5, $7}' | sort)" \
    "$(printf '%s\n' "$upgrade  $version 1 WIX_UPGRADE_DETECTED" "$upgrade $version  2 WIX_DOWNGRADE_DETECTED" | sort)"
  (( $(sequence_of "$m" FindRelatedProducts) > 0 && $(sequence_of "$m" RemoveExistingProducts) > 0 )) &&
    ok "$arch: finds and removes the older version" || bad "$arch: FindRelatedProducts or RemoveExistingProducts missing"
  table "$m" LaunchCondition | grep -q '^NOT WIX_DOWNGRADE_DETECTED' &&
    ok "$arch: refuses to install over a newer version" || bad "$arch: no downgrade launch condition"

  files="vexVCClientSC.dll vexcard-probe.exe"
  [[ $arch == x86 ]] && files="$files vexcard-ica-setup.exe"
  expect "$arch: files" "$(table "$m" File | cut -f3 | sort | xargs)" "$(tr ' ' '\n' <<<"$files" | sort | xargs)"
  addin='2	Software\Microsoft\Terminal Server Client\Default\AddIns\VEXCARD\	Name	[#vexVCClientSC.dll]'
  table "$m" Registry | cut -f2- | grep -qxF "$addin	Library" &&
    ok "$arch: registers the add-in with the DLL's full path" || bad "$arch: no add-in row in the Registry table"
  if [[ $arch == x64 ]]; then
    bits=$(table "$m" Component | awk -F'\t' '{print ($4 % 512 >= 256) ? "64" : "32"}' | sort -u | xargs)
    expect "$arch: every component is 64-bit" "$bits" 64
    expect "$arch: one feature, always installed" "$(table "$m" Feature | cut -f1,6 | xargs)" "Client 1"
  else
    bits=$(table "$m" Component | awk -F'\t' '{print ($4 % 512 >= 256) ? "64" : "32"}' | sort -u | xargs)
    expect "$arch: every component is 32-bit" "$bits" 32
    expect "$arch: the ICA feature is optional, off unless chosen" \
      "$(table "$m" Feature | cut -f1,6 | sort | xargs)" "Client 1 IcaClient 1000"
    ica_key='SOFTWARE\Citrix\ICA Client\Engine\Configuration\Advanced\Modules\VEXCARD\'
    expect "$arch: the ICA module's drivers are the installed DLL" \
      "$(table "$m" Registry | awk -F'\t' -v k="$ica_key" '$3 == k {print $4 "=" $5}' | sort | xargs)" \
      "DriverName=[#vexVCClientSC.dll] DriverNameWin16=[#vexVCClientSC.dll] DriverNameWin32=[#vexVCClientSC.dll]"
    # Deferred (1024), as the installer service (2048), running an installed file (18);
    # adding after the helper is installed, removing before it is removed.
    expect "$arch: the driver-list actions" "$(table "$m" CustomAction | cut -f1-4 | sort | xargs)" \
      "IcaListAdd 3090 vexcard_ica_setup.exe add IcaListRemove 3154 vexcard_ica_setup.exe remove"
    add_at=$(sequence_of "$m" IcaListAdd) remove_at=$(sequence_of "$m" IcaListRemove)
    (( add_at > $(sequence_of "$m" InstallFiles) && add_at < $(sequence_of "$m" InstallFinalize) &&
       remove_at > $(sequence_of "$m" InstallInitialize) && remove_at < $(sequence_of "$m" RemoveFiles) )) &&
      ok "$arch: the list is edited while the helper is installed" ||
      bad "$arch: IcaListAdd at $add_at or IcaListRemove at $remove_at is out of place"
  fi
done

# ---- under Wine
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
# Wine writes its registry files when its server ends: each snapshot waits for that.
settle() { "$WINESERVER" -w; }
"$WINE" wineboot >/dev/null 2>&1
settle
drive_c=$WINEPREFIX/drive_c

# The machine as files and registry entries (key, value; no timestamps), one per line.
snapshot() {
  (cd "$drive_c" && find . | sort) >"$1.files"
  awk '/^\[/ { key = $0; sub(/\] [0-9]+$/, "]", key); print "KEY " key; next }
       /^#/ || /^$/ { next }
       { print "VAL " key " " $0 }' "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | sort >"$1.reg"
}
# Windows Installer keeps a product under its codes "packed": each of the first three
# groups reversed, then each byte's two digits swapped.
packed() {
  local g=${1//[\{\}-]/}
  echo "$(rev <<<"${g:0:8}")$(rev <<<"${g:8:4}")$(rev <<<"${g:12:4}")$(sed -E 's/(.)(.)/\2\1/g' <<<"${g:16}")"
}
# What is there after uninstalling and was not before: any file but Windows Installer's own
# folder; any registry entry that names the product, its codes, its files or the keys it
# writes. (Wine's own background work changes other entries meanwhile.)
left_behind() { # left_behind BEFORE AFTER MSI
  local product upgrade
  product=$(property "$3" ProductCode) upgrade=$(property "$3" UpgradeCode)
  comm -13 "$1.files" "$2.files" | grep -vx './windows/Installer'
  comm -13 "$1.reg" "$2.reg" | grep -iF \
    -e "${product//[\{\}]/}" -e "$(packed "$product")" -e "${upgrade//[\{\}]/}" -e "$(packed "$upgrade")" \
    -e VEXCARD -e vexVCClientSC -e vexcard- -e 'Terminal Server Client' -e Citrix \
    -e 'Program Files\\\\Vex' -e 'Program Files (x86)\\\\Vex'
}
reg_value() { # reg_value KEY VALUE [/reg:32]
  "$WINE" reg query "$1" /v "$2" ${3:-} 2>/dev/null | tr -d '\r' | awk -v v="$2" '$1 == v {sub(/^ *[^ ]+ +REG_SZ +/, ""); print}'
}
msiexec_step() { # msiexec_step WHAT LOG ARGUMENTS...: msiexec, quiet, reported as WHAT
  local what=$1 log=$2
  shift 2
  if "$WINE" msiexec "$@" /qn >>"$log" 2>&1; then ok "$what"; settle; return 0; fi
  bad "$what (status $?; log $log)"
  settle
  return 1
}
addin_key='HKLM\Software\Microsoft\Terminal Server Client\Default\AddIns\VEXCARD'
ica_module_key='HKLM\SOFTWARE\Citrix\ICA Client\Engine\Configuration\Advanced\Modules\VEXCARD'

for arch in x64 x86; do
  if [[ $arch == x64 ]]; then folder='Program Files/Vex' view=; else folder='Program Files (x86)/Vex' view=/reg:32; fi
  windows_dll="C:\\${folder//\//\\}\\vexVCClientSC.dll"
  snapshot "$work/before-$arch"
  msiexec_step "$arch: msiexec /i installs it" "$work/$arch.log" /i "${msi[$arch]}" || continue
  expect "$arch: installed files" "$(ls "$drive_c/$folder" 2>/dev/null | xargs)" "vexVCClientSC.dll vexcard-probe.exe"
  registered=$(reg_value "$addin_key" Name $view)
  expect "$arch: the add-in's Name is the installed DLL" "$registered" "$windows_dll"
  expect "$arch: no ICA module unless chosen" "$(reg_value "$ica_module_key" DriverName /reg:32)" ""
  if [[ $arch == x64 ]]; then
    # The installed probe loads the DLL from the registered path, as the client does.
    if "$WINE" "C:\\Program Files\\Vex\\vexcard-probe.exe" --library "$registered" >"$work/probe.log" 2>&1 &&
       grep -q '^summary: channel OK' "$work/probe.log"; then
      ok "$arch: the DLL at the registered path loads and runs the channel"
    else
      tail -n 20 "$work/probe.log"
      bad "$arch: the probe could not run the channel through $registered"
    fi
  fi
  msiexec_step "$arch: msiexec /x uninstalls it" "$work/$arch.log" /x "${msi[$arch]}"
  snapshot "$work/after-$arch"
  left=$(left_behind "$work/before-$arch" "$work/after-$arch" "${msi[$arch]}")
  if [[ -z $left ]]; then ok "$arch: nothing of it is left"; else bad "$arch: left behind:"; echo "$left"; fi
done

# ---- a major upgrade (x64): the next version replaces this one; this one does not go
# over the next. The next version is the same source with a higher version and a new
# product code.
root=$(cd "$(dirname "$0")/../.." && pwd)
next_msi=$work/next-x64.msi
IFS=. read -r major minor build <<<"$version"
next_version=$major.$minor.$((build + 1))
next_code=$(tr a-f A-F </proc/sys/kernel/random/uuid)
(cd "$x64_build/packaging/msi" &&
  wixl --arch x64 --output "$next_msi" -D Arch=x64 -D Version="$next_version" \
    -D ProductCode="$next_code" -D UpgradeCode="$(property "${msi[x64]}" UpgradeCode)" \
    "$root/packaging/msi/vexcard.wxs") >"$work/next.log" 2>&1 || { cat "$work/next.log"; bad "building $next_version"; finish; }
uninstall_key() { echo "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1"; }
registered_version() { reg_value "$(uninstall_key "$1")" DisplayVersion; }
snapshot "$work/before-upgrade"
msiexec_step "upgrade: $version installs" "$work/upgrade.log" /i "${msi[x64]}"
msiexec_step "upgrade: then $next_version installs" "$work/upgrade.log" /i "$next_msi"
expect "upgrade: $next_version is registered, $version is gone" \
  "$(registered_version "{$next_code}")|$(registered_version "$(property "${msi[x64]}" ProductCode)")" "$next_version|"
expect "upgrade: the add-in stays registered" "$(reg_value "$addin_key" Name)" 'C:\Program Files\Vex\vexVCClientSC.dll'
"$WINE" msiexec /i "${msi[x64]}" /qn >>"$work/upgrade.log" 2>&1
status=$?
settle
[[ $status -ne 0 && $(registered_version "{$next_code}") == "$next_version" ]] &&
  ok "upgrade: $version does not install over $next_version" ||
  bad "upgrade: installing $version over $next_version: status $status, $next_version registered '$(registered_version "{$next_code}")'"
msiexec_step "upgrade: $next_version uninstalls" "$work/upgrade.log" /x "$next_msi"
snapshot "$work/after-upgrade"
left=$(left_behind "$work/before-upgrade" "$work/after-upgrade" "${msi[x64]}"
       left_behind "$work/before-upgrade" "$work/after-upgrade" "$next_msi")
if [[ -z $left ]]; then ok "upgrade: after uninstalling $next_version nothing is left"; else bad "upgrade: left behind:"; echo "$left"; fi

# ---- the ICA client's driver list, as vexcard-ica-setup edits it (its 64-bit build: this
# Wine runs 64-bit programs only; the 32-bit view of the registry is the same).
helper=$x64_build/packaging/vexcard-ica-setup.exe
list_key='HKLM\SOFTWARE\Citrix\ICA Client\Engine\Configuration\Advanced\Modules\ICA 3.0'
"$WINE" "$helper" add >/dev/null 2>&1
status=$?
expect "helper: without the ICA client's key it succeeds and creates nothing" \
  "$status $(reg_value "$list_key" VirtualDriverEx /reg:32)" "0 "
# The list before | after add | after remove.
list_cases=(
  "|VEXCARD|"
  "Thinwire3.0, ZLC ,Clipboard|Thinwire3.0, ZLC ,Clipboard,VEXCARD|Thinwire3.0, ZLC ,Clipboard"
  "A, vexcard ,B|A,B,VEXCARD|A,B"
  "A,,B|A,,B,VEXCARD|A,,B"
)
for case in "${list_cases[@]}"; do
  IFS='|' read -r before added removed <<<"$case"
  "$WINE" reg add "$list_key" /reg:32 /v VirtualDriverEx /t REG_SZ /d "$before" /f >/dev/null 2>&1
  "$WINE" "$helper" add >/dev/null 2>&1
  after_add=$(reg_value "$list_key" VirtualDriverEx /reg:32)
  "$WINE" "$helper" add >/dev/null 2>&1
  after_second_add=$(reg_value "$list_key" VirtualDriverEx /reg:32)
  "$WINE" "$helper" remove >/dev/null 2>&1
  after_remove=$(reg_value "$list_key" VirtualDriverEx /reg:32)
  expect "helper: '$before' add, add, remove" "$after_add|$after_second_add|$after_remove" "$added|$added|$removed"
done
"$WINE" "$helper" bogus >/dev/null 2>&1
expect "helper: a wrong command is bad usage" "$?" 64
finish
