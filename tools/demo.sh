#!/bin/bash
# The demo: from a fresh checkout, shows what the VEXCARD channel sees on this machine.
#   bash tools/demo.sh [probe options...]      (e.g. --watch, --json, --apdu "00 84 00 00 08")
# Installs the packages the build needs when some are missing (tools/install-deps.sh),
# builds the Linux preset, and runs vexcard-probe against the built library. When no PC/SC
# service with a reader is running here, the probe runs inside a private rig instead
# (tools/with-pcsc-rig.sh: its own pcscd with the virtual readers "Vex Virtual 00 00" and
# "... 00 01") with the project's virtual card (vexcard-vcard) in the first reader; the rig
# goes away after. The rig needs root: a user with sudo gets it run through sudo (the probe
# itself still runs as that user), and is told so.
# Only the probe writes to stdout (with --json: JSON lines and nothing else); the demo's own
# lines, the package installation and the build go to stderr.
# Exit status: the probe's (vexcard-probe --help lists them), or the step that failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

say() { printf '\n== %s\n' "$*" >&2; }

if [[ -f tools/install-deps.sh ]] && ! bash tools/install-deps.sh --check >/dev/null 2>&1; then
  say "installing the packages the build needs ($(bash tools/install-deps.sh --check 2>&1 | sed 's/^missing packages: //'))"
  bash tools/install-deps.sh >&2
fi

say "building (preset linux)"
cmake --preset linux >/dev/null
cmake --build --preset linux >&2

probe=build/linux/tools/vexcard-probe
[[ -x "$probe" ]] || { echo "demo: $probe was not built" >&2; exit 1; }

# Whether the machine's own PC/SC service answers with at least one reader.
has_reader() {
  if command -v pcsc_scan >/dev/null 2>&1; then
    # pcsc_scan -r lists the readers and ends; it fails without a service or a reader.
    timeout 5 pcsc_scan -r 2>/dev/null | grep -q '^[0-9]*: ' && return 0
    return 1
  fi
  [[ -S /run/pcscd/pcscd.comm ]]
}

if has_reader; then
  say "a PC/SC service with a reader is running: probing it"
  exec "$probe" "$@"
fi

rig=tools/with-pcsc-rig.sh
vcard=$(find build/linux -type f -name vexcard-vcard -perm -u+x 2>/dev/null | head -n 1 || true)
if [[ ! -f "$rig" || -z "$vcard" ]]; then
  say "no PC/SC reader here, and the rig is not available (needs $rig and vexcard-vcard)"
  exec "$probe" "$@"
fi

export VEX_DEMO_PROBE="$root/$probe" VEX_DEMO_VCARD="$root/$vcard"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    say "no PC/SC reader here, and the private rig needs root (or sudo): probing without it"
    exec "$probe" "$@"
  fi
  say "no PC/SC reader here: the private rig with the virtual card needs root, so it runs through sudo (the probe runs as $(id -un))"
  # The probe keeps the user's own settings and home; only the rig runs as root.
  as_root=(sudo env "HOME=$HOME" "VEX_DEMO_PROBE=$VEX_DEMO_PROBE" "VEX_DEMO_VCARD=$VEX_DEMO_VCARD"
           "VEX_DEMO_USER=$(id -un)" ${VEX_REGISTRY_USER_FILE:+"VEX_REGISTRY_USER_FILE=$VEX_REGISTRY_USER_FILE"}
           ${VEX_REGISTRY_MACHINE_FILE:+"VEX_REGISTRY_MACHINE_FILE=$VEX_REGISTRY_MACHINE_FILE"}
           ${VEX_DATABASE_PATH:+"VEX_DATABASE_PATH=$VEX_DATABASE_PATH"})
else
  say "no PC/SC reader here: running the probe in a private rig with the virtual card"
fi
exec "${as_root[@]}" bash "$rig" bash -c '
  "$VEX_DEMO_VCARD" --port "$VEX_VPCD_PORT" >&2 &
  card=$!
  trap "kill $card 2>/dev/null || true; wait $card 2>/dev/null || true" EXIT
  sleep 1   # the card connects to its reader; the monitor then sees it inserted
  if [ -n "${VEX_DEMO_USER:-}" ]; then
    runuser -u "$VEX_DEMO_USER" -- "$VEX_DEMO_PROBE" "$@"
  else
    "$VEX_DEMO_PROBE" "$@"
  fi
' vexcard-demo "$@"
