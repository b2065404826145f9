#!/bin/bash
# Builds the Debian package of a Linux build tree (the linux-release preset's: optimised,
# built without the tests) and checks it the way a machine uses it: its files and fields,
# its version everywhere it shows, how its binaries were built, lintian, then installed
# with dpkg: the installed probe (its verdict with the virtual card, and the plugin found
# where both FreeRDP versions look), a FreeRDP session with /vc:vexcard against the
# installed plugin with xfreerdp (FreeRDP 2) and with xfreerdp3 (FreeRDP 3), then removed
# and purged with nothing left. The session's test server and the virtual card come from a
# tree built with the tests (the linux preset's). dpkg runs as root (through sudo for
# another user).
# The package is purged on every way out; a machine that already has vexcard-client
# installed is not touched.
#
#   packaging/tests/check-deb.sh BUILD_DIR TEST_BUILD_DIR WORK_DIR
#
# The last line is "deb: PASS" or "deb: FAIL (N checks failed)".
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: check-deb.sh BUILD_DIR TEST_BUILD_DIR WORK_DIR"
build=$(cd "${1:?$usage}" && pwd)
test_build=$(cd "${2:?$usage}" && pwd)
work=${3:?$usage}
package=vexcard-client

failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }
check() { # check WHAT COMMAND...: runs the command, quietly
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then ok "$what"; else bad "$what"; fi
}
finish() {
  if [[ $failures -eq 0 ]]; then echo "deb: PASS"; exit 0; fi
  echo "deb: FAIL ($failures checks failed)"
  exit 1
}
package_state() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null; }

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { bad "installing the package needs root (or sudo)"; finish; }
  SUDO=(sudo)
fi
case $(package_state) in
  "" | not-installed) ;;
  *) bad "$package is already on this machine ($(package_state)); the test would replace it"; finish ;;
esac

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
# The plugin and the probe read settings stores of their own here, not the machine's.
export VEX_REGISTRY_USER_FILE=$work/stores/user.reg VEX_REGISTRY_MACHINE_FILE=$work/stores/machine.reg

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
revision=$(cache VEX_DEB_REVISION)
# The plugin where FreeRDP 2 looks, and where FreeRDP 3 looks (a link to it).
IFS=';' read -r plugin plugin3 <<<"$(cache VEX_DEB_PLUGIN_PATHS)"
addin_dirs=("$(dirname "$plugin")" "$(dirname "$plugin3")")
deb=$build/packages/${package}_${version}-${revision}_amd64.deb

rm -f "$deb"
if ! cmake --build "$build" --target package >"$work/build.log" 2>&1 || [[ ! -f $deb ]]; then
  tail -n 30 "$work/build.log"
  bad "cmake --build $build --target package makes $deb"
  finish
fi
ok "built $(basename "$deb")"

# ---- what the package holds
expected_files=(
  "-rwxr-xr-x ./usr/bin/vexcard-probe"
  "-rw-r--r-- .$plugin"
  "lrwxrwxrwx .$plugin3"
  "-rw-r--r-- ./usr/share/doc/$package/README.md"
  "-rw-r--r-- ./usr/share/doc/$package/changelog.Debian.gz"
  "-rw-r--r-- ./usr/share/doc/$package/copyright"
  "-rw-r--r-- ./usr/share/man/man1/vexcard-probe.1.gz"
)
actual_files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
if [[ $actual_files == "$(printf '%s\n' "${expected_files[@]}" | sort)" ]]; then
  ok "the package holds exactly the plugin, the probe and their documents, with their modes"
else
  bad "the package's files differ:"
  diff <(printf '%s\n' "${expected_files[@]}" | sort) <(echo "$actual_files")
fi
if dpkg-deb --contents "$deb" | awk '$2 != "root/root"' | grep -q .; then
  bad "every file belongs to root/root"
else
  ok "every file belongs to root/root"
fi

check "the link in FreeRDP 3's folder leads to the plugin in FreeRDP 2's" \
  bash -c "dpkg-deb --contents '$deb' | grep -qF '.$plugin3 -> ../freerdp2/$(basename "$plugin")'"

field() { dpkg-deb --field "$deb" "$1"; }
# Field, then a pattern its value must match: one package for both FreeRDP versions,
# depending on the PC/SC library and the runtimes only, suggesting and enhancing the clients.
field_cases=(
  "Package|^$package\$"
  "Version|^$version-$revision\$"
  "Architecture|^amd64\$"
  "Depends|^libpcsclite1, "
  "Depends|^[^f]*\$"
  "Depends|(^|, )libc6 \(>= "
  "Recommends|^pcscd\$"
  "Suggests|^freerdp3-x11 \| freerdp2-x11\$"
  "Enhances|^freerdp2-x11, freerdp2-wayland, freerdp3-x11, freerdp3-wayland, freerdp3-sdl\$"
  "Section|^net\$"
  "Maintainer|^[^<]+ <[^@>]+@[^>]+>\$"
)
for case in "${field_cases[@]}"; do
  name=${case%%|*} pattern=${case#*|}
  if [[ $(field "$name") =~ $pattern ]]; then ok "field $name matches /$pattern/"
  else bad "field $name is '$(field "$name")', expected to match /$pattern/"; fi
done

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
check "the plugin exports VirtualChannelEntry" \
  bash -c "nm -D --defined-only '$unpacked$plugin' | grep -qw VirtualChannelEntry"
check "the installed binaries carry no debug information" \
  bash -c "! readelf -S '$unpacked$plugin' '$unpacked/usr/bin/vexcard-probe' | grep -q '\.debug_'"
check "the installed binaries carry no .comment section" \
  bash -c "! readelf -S '$unpacked$plugin' '$unpacked/usr/bin/vexcard-probe' | grep -q '\.comment'"

# What users run is the optimised build: every compile unit of the build tree's plugin and
# probe names -O2 in its debug information (a Debug tree names none), and the packaged
# files are those, stripped (the same build ID).
build_plugin=$build/virtualchannelsc/vexVCClientSC/libvexVCClientSC.so
build_probe=$build/packaging/bin/vexcard-probe
producers() { readelf --dwarf-depth=1 --debug-dump=info "$1" 2>/dev/null | grep DW_AT_producer; }
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: //p'; }
for pair in "plugin|$build_plugin|$unpacked$plugin" "probe|$build_probe|$unpacked/usr/bin/vexcard-probe"; do
  IFS='|' read -r what built packaged <<<"$pair"
  units=$(producers "$built" | wc -l)
  unoptimised=$(producers "$built" | grep -Evc -- ' -O[23s]( |$)')
  if [[ $units -gt 0 && $unoptimised -eq 0 ]]; then
    ok "the $what is built with -O2 ($units compile units)"
  else
    bad "the $what: $unoptimised of $units compile units in $built are not optimised"
  fi
  if [[ -n $(build_id "$built") && $(build_id "$built") == "$(build_id "$packaged")" ]]; then
    ok "the packaged $what is the build tree's, stripped"
  else
    bad "the packaged $what (build ID '$(build_id "$packaged")') is not $built ('$(build_id "$built")')"
  fi
done
# Hardened as Debian builds its packages (dpkg-buildflags): immediate binding with the
# relocations read-only afterwards, the stack protector and the checked (fortified) calls.
for file in "$unpacked$plugin" "$unpacked/usr/bin/vexcard-probe"; do
  check "$(basename "$file"): full RELRO" \
    bash -c "readelf -lW '$file' | grep -qw GNU_RELRO && readelf -d '$file' | grep -qw BIND_NOW"
  check "$(basename "$file"): stack protector and fortified calls" \
    bash -c "nm -D --undefined-only '$file' | grep -qw __stack_chk_fail &&
             nm -D --undefined-only '$file' | grep -qE '__[a-z]+_chk(@|\$)'"
done
check "the probe's default library is the installed plugin" \
  bash -c "'$unpacked/usr/bin/vexcard-probe' --help | grep -qF '(default $plugin)'"
check "the copyright file is in the machine-readable format" \
  bash -c "head -n 1 '$unpacked/usr/share/doc/$package/copyright' |
           grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'"
check "the manual page has EXIT STATUS, JSON OUTPUT, ENVIRONMENT and FILES" \
  bash -c "zcat '$unpacked/usr/share/man/man1/vexcard-probe.1.gz' | grep -c -E '^\.SH \"?(EXIT STATUS|JSON OUTPUT|ENVIRONMENT|FILES)\"?\$' | grep -qx 4"

# ---- one version number: the package (with its Debian revision), the changelog's first
# entry (one entry per version of packaging/deb/changes.txt), the probe, the plugin's own
# mark and the README's install steps.
changelog=$(zcat "$unpacked/usr/share/doc/$package/changelog.Debian.gz")
expect_line() { # expect_line WHAT ACTUAL EXPECTED
  if [[ $2 == "$3" ]]; then ok "$1"; else bad "$1: '$2', expected '$3'"; fi
}
expect_line "the changelog opens with this version" "$(head -n 1 <<<"$changelog")" \
  "$package ($version-$revision) unstable; urgency=medium"
listed=$(grep -cE '^[0-9][0-9.]* [0-9]{4}-[0-9]{2}-[0-9]{2}$' "$root/packaging/deb/changes.txt")
grep -qE "^$version " "$root/packaging/deb/changes.txt" || listed=$((listed + 1))
expect_line "the changelog has one entry per version" "$(grep -c "^$package (" <<<"$changelog")" "$listed"
expect_line "the probe's --version" "$("$unpacked/usr/bin/vexcard-probe" --version)" "vexcard-probe $version"
check "the plugin names its version" grep -qaF "vexVCClientSC version $version" "$unpacked$plugin"
check "the README installs this package's file" grep -qF "${package}_${version}-${revision}_amd64.deb" "$root/README.md"

# lintian refuses to run as root only with --allow-root in later versions; it warns here.
if lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 &&
   ! grep -E '^[EW]: ' "$work/lintian.log"; then
  ok "lintian: no errors or warnings"
else
  cat "$work/lintian.log"
  bad "lintian"
fi

# ---- installed
new_dirs=()  # the add-in folders the package creates, which purging must remove again
for dir in "${addin_dirs[@]}"; do [[ -d $dir ]] || new_dirs+=("$dir"); done
purge() { [[ -z $(package_state) || $(package_state) == not-installed ]] || "${SUDO[@]}" dpkg -P "$package" >/dev/null 2>&1; }
trap purge EXIT
trap 'exit 1' INT TERM HUP

if "${SUDO[@]}" dpkg -i "$deb" >"$work/dpkg.log" 2>&1 && [[ $(package_state) == installed ]]; then
  ok "dpkg -i installs it"
else
  cat "$work/dpkg.log"
  bad "dpkg -i"
  finish
fi
installed_paths=()
for entry in "${expected_files[@]}"; do installed_paths+=("${entry#* .}"); done
missing=0
for path in "${installed_paths[@]}"; do [[ -f $path ]] || { echo "missing: $path"; missing=1; }; done  # -f follows the link
[[ $missing -eq 0 ]] && ok "every file is in place" || bad "every file is in place"

# The installed probe, on its own default, plays the channel inside a private PC/SC rig
# with the virtual card: its verdict is OK, and it finds the plugin, this version, where
# FreeRDP 2 and FreeRDP 3 look.
VEX_CARD=$test_build/tools/vexcard-vcard "$root/tools/with-pcsc-rig.sh" bash -c \
  '"$VEX_CARD" --port "$VEX_VPCD_PORT" & card=$!; sleep 1; vexcard-probe --json; s=$?; kill $card; exit $s' \
  >"$work/probe.log" 2>"$work/probe.err"
status=$?
if [[ $status -eq 0 ]] && grep -q '"type":"summary","verdict":"ok"' "$work/probe.log"; then
  ok "the installed probe: the channel works and the card answers (exit 0)"
else
  tail -n 20 "$work/probe.log" "$work/probe.err"
  bad "the installed probe: exit $status"
fi
for found in "\"freerdp\":2,\"clients\":[\"xfreerdp\"],\"path\":\"$plugin\",\"present\":true,\"version\":\"$version\",\"this_build\":true" \
             "\"freerdp\":3,\"clients\":[\"xfreerdp3\"],\"path\":\"$plugin3\",\"present\":true,\"version\":\"$version\",\"this_build\":true"; do
  if grep -F '"type":"host","check":"freerdp_addin","problem":false' "$work/probe.log" | grep -qF "$found"; then
    ok "the probe finds the plugin for FreeRDP ${found:10:1}, this build"
  else
    grep '"type":"host"' "$work/probe.log"
    bad "the probe's host check for FreeRDP ${found:10:1}"
  fi
done

# A session through the installed plugin with each FreeRDP.
for client in xfreerdp xfreerdp3; do
  if [[ $client == xfreerdp ]]; then dir=${addin_dirs[0]}; else dir=${addin_dirs[1]}; fi
  "$root/tests/e2e/run-e2e.sh" --client "$client" --installed vexcard \
    --server "$test_build/tests/e2e/vexcard-e2e-server" --rig "$root/tools/with-pcsc-rig.sh" \
    --addin-dir "$dir" --work-dir "$work/e2e-$client" >"$work/e2e-$client.log" 2>&1
  if tail -n 1 "$work/e2e-$client.log" | grep -qx 'e2e: PASS'; then
    ok "$client /vc:vexcard loads the installed plugin and the session passes"
  else
    tail -n 40 "$work/e2e-$client.log"
    bad "the $client session with /vc:vexcard"
  fi
done

# ---- removed and purged
check "dpkg -r removes it" "${SUDO[@]}" dpkg -r "$package"
check "dpkg -P purges it" "${SUDO[@]}" dpkg -P "$package"
case $(package_state) in
  "" | not-installed) ok "dpkg knows nothing more of it" ;;
  *) bad "after purging, dpkg still lists it as $(package_state)" ;;
esac
left=()
for path in "${installed_paths[@]}" "/usr/share/doc/$package"; do [[ -e $path || -L $path ]] && left+=("$path"); done
for dir in "${new_dirs[@]}"; do [[ -e $dir ]] && left+=("$dir"); done
if [[ ${#left[@]} -eq 0 ]]; then ok "nothing of it is left"; else bad "left behind: ${left[*]}"; fi
finish
