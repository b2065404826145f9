#!/bin/bash
# Builds the MSI installers of an x64 and an x86 mingw-w64 build tree (the mingw64-release
# and mingw32-release presets': optimised) and checks them: the files they hold (their
# version resources, the notices), their tables (msiinfo), then each installed and
# uninstalled under Wine in a private prefix: the files, the registered add-in, the
# installed DLL loaded through the registered path by the installed probe, and nothing
# left after uninstalling. Then both upgraded to a next version (the 32-bit one with its
# ICA client feature: the driver list keeps VEXCARD across the upgrade and loses it at the
# uninstall), with the installed probe's view of what is registered where, and the ICA
# client's driver list as the 32-bit installer's helper edits it.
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

# ---- what the files say of themselves: a version resource with the project's version,
# the company and a description; the runtime linked in (nothing of it is a DLL beside
# them), and the notices its licences ask for, beside the files.
version_of_tree() { sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$1/CMakeCache.txt"; }
project_version=$(version_of_tree "$x64_build")
for arch in x64 x86; do
  build_var=${arch}_build
  build=${!build_var}
  objdump=$(cache "$build" CMAKE_OBJDUMP)
  windres=${objdump%objdump}windres  # the toolchain's, beside its objdump
  for name in vexVCClientSC.dll vexcard-probe.exe $([[ $arch == x86 ]] && echo vexcard-ica-setup.exe); do
    file=$(find "$work/extracted-$arch" -name "$name" -type f | head -n 1)
    rc=$("$windres" -i "$file" -O rc 2>/dev/null | tr -d '\r')
    value() { sed -n "s/^ *VALUE \"$1\", \"\(.*\)\"\$/\1/p" <<<"$rc"; }
    expect "$arch: $name: file version" "$(sed -n 's/^ *FILEVERSION //p' <<<"$rc")" "${project_version//./, }, 0"
    expect "$arch: $name: version texts" "$(value FileVersion)|$(value ProductVersion)|$(value CompanyName)|$(value OriginalFilename)" \
      "$project_version|$project_version|Halvern Card Systems|$name"
    [[ -n $(value FileDescription) ]] && ok "$arch: $name: a description" || bad "$arch: $name: no FileDescription"
    imports=$("$objdump" -p "$file" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | xargs)
    [[ ! $imports =~ (libwinpthread|libstdc\+\+|libgcc) ]] && ok "$arch: $name: the runtime is linked in ($imports)" ||
      bad "$arch: $name imports a runtime DLL: $imports"
  done
  notice=$(find "$work/extracted-$arch" -name NOTICE.txt -type f | head -n 1)
  [[ -n $notice ]] && grep -q 'winpthreads' "$notice" && grep -q 'GCC Runtime Library Exception' "$notice" &&
    grep -q 'the mingw-w64 project' "$notice" && ok "$arch: NOTICE.txt holds the runtime's notices" ||
    bad "$arch: NOTICE.txt missing or without the runtime's notices"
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
for arch in x64 x86; do
  grep -qF "vexcard-client-$version-$arch.msi" "$(dirname "$0")/../../README.md" &&
    ok "$arch: the README installs this version's file" || bad "$arch: the README does not name vexcard-client-$version-$arch.msi"
done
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
  (( $(sequence_of "$m" FindRelatedProducts) > 0 )) && ok "$arch: finds the older version" ||
    bad "$arch: FindRelatedProducts missing"
  # Removed first: after InstallValidate, before InstallInitialize, where a major upgrade
  # takes the old product away before it installs the new one.
  expect "$arch: removes the older version first (RemoveExistingProducts)" "$(sequence_of "$m" RemoveExistingProducts)" 1401
  table "$m" LaunchCondition | grep -q '^NOT WIX_DOWNGRADE_DETECTED' &&
    ok "$arch: refuses to install over a newer version" || bad "$arch: no downgrade launch condition"

  files="NOTICE.txt vexVCClientSC.dll vexcard-probe.exe"
  [[ $arch == x86 ]] && files="$files vexcard-ica-setup.exe"
  expect "$arch: files" "$(table "$m" File | cut -f3 | sort | xargs)" "$(tr ' ' '\n' <<<"$files" | sort | xargs)"
  # The versioned files carry their resource's version (and language) in the File table.
  expect "$arch: the File table's versions" "$(table "$m" File | awk -F'\t' '{print $3 "=" $5 "/" $6}' | sort | xargs)" \
    "$(for f in $files; do [[ $f == NOTICE.txt ]] && echo "$f=/" || echo "$f=$project_version.0/1033"; done | sort | xargs)"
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
    table "$m" InstallExecuteSequence | awk -F'\t' '$1 == "IcaListRemove" {print $2}' | grep -q 'AND NOT UPGRADINGPRODUCTCODE$' &&
      ok "$arch: an upgrade's removal of the older version leaves the driver list alone" ||
      bad "$arch: IcaListRemove runs also when an upgrade removes the older version"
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
  expect "$arch: installed files" "$(ls "$drive_c/$folder" 2>/dev/null | xargs)" "NOTICE.txt vexVCClientSC.dll vexcard-probe.exe"
  registered=$(reg_value "$addin_key" Name $view)
  expect "$arch: the add-in's Name is the installed DLL" "$registered" "$windows_dll"
  expect "$arch: no ICA module unless chosen" "$(reg_value "$ica_module_key" DriverName /reg:32)" ""
  if [[ $arch == x64 ]]; then
    # The installed probe loads the DLL from the registered path, as the client does: the
    # channel behaves (not verdict 1 or 2), whatever Wine's smart-card stub answers.
    "$WINE" "C:\\Program Files\\Vex\\vexcard-probe.exe" --library "$registered" >"$work/probe.log" 2>&1
    status=$?
    if [[ $status -ne 1 && $status -ne 2 ]] && grep -q '^summary: channel OK' "$work/probe.log"; then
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

# ---- major upgrades of both: the next version replaces this one (the 32-bit one with the
# ICA client feature, on a machine with the ICA client's configuration: VEXCARD stays in
# the driver list, other drivers' entries as they were, and goes at the uninstall); this
# one does not go over the next. The next version is the same source with a higher version
# and a new product code. The installed (x64) probe reports what is registered where.
root=$(cd "$(dirname "$0")/../.." && pwd)
IFS=. read -r major minor build <<<"$version"
next_version=$major.$minor.$((build + 1))
declare -A next_msi next_code
for arch in x64 x86; do
  build_var=${arch}_build
  next_msi[$arch]=$work/next-$arch.msi
  next_code[$arch]=$(tr a-f A-F </proc/sys/kernel/random/uuid)
  (cd "${!build_var}/packaging/msi" &&
    wixl --arch $arch --output "${next_msi[$arch]}" -D Arch=$arch -D Version="$next_version" \
      -D ProductCode="${next_code[$arch]}" -D UpgradeCode="$(property "${msi[$arch]}" UpgradeCode)" \
      "$root/packaging/msi/vexcard.wxs") >"$work/next-$arch.log" 2>&1 || { cat "$work/next-$arch.log"; bad "building $arch $next_version"; finish; }
done
uninstall_key() { echo "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1"; }
registered_version() { reg_value "$(uninstall_key "$1")" DisplayVersion ${2:-}; }
list_key='HKLM\SOFTWARE\Citrix\ICA Client\Engine\Configuration\Advanced\Modules\ICA 3.0'
ica_list() { reg_value "$list_key" VirtualDriverEx /reg:32; }
x86_dll='C:\Program Files (x86)\Vex\vexVCClientSC.dll'
x64_dll='C:\Program Files\Vex\vexVCClientSC.dll'
# The installed probe's host lines (JSON), one "check|problem|..." line per finding.
host_view() {
  "$WINE" "C:\\Program Files\\Vex\\vexcard-probe.exe" --json --no-card --timeout 500 2>/dev/null | tr -d '\r' |
    jq -r 'def field($k): if has($k) and .[$k] != null then .[$k] else "-" end;
           select(.type == "host") |
           [.check, field("view"), .problem, (if has("registered") then .registered else .listed end),
            field("path"), field("this_build")] | map(tostring) | join("|")'
}

snapshot "$work/before-upgrade"
"$WINE" reg add "$list_key" /reg:32 /v VirtualDriverEx /t REG_SZ /d 'Thinwire3.0,Clipboard' /f >/dev/null 2>&1
settle
msiexec_step "upgrade: x64 $version installs" "$work/upgrade.log" /i "${msi[x64]}"
msiexec_step "upgrade: x86 $version installs with the ICA client feature" "$work/upgrade.log" /i "${msi[x86]}" ADDLOCAL=Client,IcaClient
expect "upgrade: $version puts VEXCARD into the driver list" "$(ica_list)" 'Thinwire3.0,Clipboard,VEXCARD'
expect "probe: the add-in in both views, the ICA module, each this build" "$(host_view)" \
  "$(printf '%s\n' "rdp_addin|64-bit|false|true|$x64_dll|true" "rdp_addin|32-bit|false|true|$x86_dll|true" \
                    "ica_module|-|false|true|$x86_dll|true")"

for arch in x64 x86; do
  features=()
  # Windows carries the installed features over to the new version; Wine does not, so
  # the 32-bit upgrade names them, as an administrator may.
  [[ $arch == x86 ]] && features=(ADDLOCAL=Client,IcaClient)
  view=; [[ $arch == x86 ]] && view=/reg:32
  msiexec_step "upgrade: $arch $next_version installs over $version" "$work/upgrade.log" /i "${next_msi[$arch]}" "${features[@]}"
  expect "upgrade: $arch $next_version is registered, $version is gone" \
    "$(registered_version "{${next_code[$arch]}}" $view)|$(registered_version "$(property "${msi[$arch]}" ProductCode)" $view)" "$next_version|"
done
expect "upgrade: the add-in stays registered in both views" "$(reg_value "$addin_key" Name)|$(reg_value "$addin_key" Name /reg:32)" \
  "$x64_dll|$x86_dll"
expect "upgrade: VEXCARD stays in the driver list, once" "$(ica_list)" 'Thinwire3.0,Clipboard,VEXCARD'
expect "upgrade: the ICA module stays" "$(reg_value "$ica_module_key" DriverName /reg:32)" "$x86_dll"
for arch in x64 x86; do
  view=; [[ $arch == x86 ]] && view=/reg:32
  "$WINE" msiexec /i "${msi[$arch]}" /qn >>"$work/upgrade.log" 2>&1
  status=$?
  settle
  [[ $status -ne 0 && $(registered_version "{${next_code[$arch]}}" $view) == "$next_version" ]] &&
    ok "upgrade: $arch $version does not install over $next_version" ||
    bad "upgrade: installing $arch $version over $next_version: status $status, $next_version registered '$(registered_version "{${next_code[$arch]}}" $view)'"
done
msiexec_step "upgrade: x86 $next_version uninstalls" "$work/upgrade.log" /x "${next_msi[x86]}"
expect "upgrade: the uninstall takes VEXCARD out of the driver list" "$(ica_list)" 'Thinwire3.0,Clipboard'
expect "probe: nothing registered for 32-bit clients, no ICA module" "$(host_view | grep -v '|64-bit|')" \
  "$(printf '%s\n' "rdp_addin|32-bit|false|false|-|-" "ica_module|-|false|false|-|-")"
msiexec_step "upgrade: x64 $next_version uninstalls" "$work/upgrade.log" /x "${next_msi[x64]}"
"$WINE" reg delete 'HKLM\SOFTWARE\Citrix' /reg:32 /f >/dev/null 2>&1
settle
snapshot "$work/after-upgrade"
left=$(for arch in x64 x86; do
         left_behind "$work/before-upgrade" "$work/after-upgrade" "${msi[$arch]}"
         left_behind "$work/before-upgrade" "$work/after-upgrade" "${next_msi[$arch]}"
       done | sort -u)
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
