#!/bin/bash
# Installs every Debian package that building and testing the project needs.
#   tools/install-deps.sh           apt-get update, then install what is missing (as root)
#   tools/install-deps.sh --check   list the missing packages; exit 1 when there are any
# Safe to run again: apt-get leaves installed packages alone.
#
# Two additions to the machine's package sources, made only when something is missing:
# - the i386 architecture, for Wine's 32-bit half (wine32:i386), which runs the 32-bit
#   Windows build's tests;
# - Debian 12's backports suite, for the FreeRDP 3 client Debian ships (freerdp3-x11),
#   taken from the Debian mirror the machine's sources already name (no host is written
#   here); backports keep their low priority, so nothing else is upgraded from them.
set -euo pipefail

PACKAGES=(
  # compilers and build tools
  cmake ninja-build g++ clang libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev
  # Windows cross-builds (posix thread model) and their binutils (objdump for the export check)
  mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
  # running the Windows tests
  wine64 wine
  # the PC/SC service, a virtual reader driver and the client library
  pcscd vsmartcard-vpcd libpcsclite-dev pcsc-tools
  # the XML comparison benchmark
  libpugixml-dev
  # the real-host test: FreeRDP's client and server libraries under a virtual X server
  freerdp2-x11 freerdp2-dev xvfb xauth openssl pkg-config
  # private namespaces for the PC/SC test rig; jq reads the probe's JSON lines in tests
  iproute2 util-linux jq
  # the installers: the Debian package's checker, and the MSI builder and table reader
  lintian wixl msitools
)
# Wine's 32-bit half (architecture i386, added when missing).
I386_PACKAGES=(wine32:i386)
# From the backports suite of the release (added when missing): FreeRDP 3's X11 client.
BACKPORTS_PACKAGES=(freerdp3-x11)

missing_packages() {
  local package status
  for package in "${PACKAGES[@]}" "${I386_PACKAGES[@]}" "${BACKPORTS_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [[ "$status" == installed ]] || echo "$package"
  done
}

if [[ "${1:-}" == --check ]]; then
  missing=$(missing_packages)
  if [[ -n "$missing" ]]; then
    echo "missing packages:" $missing
    exit 1
  fi
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root (or install sudo)" >&2; exit 1; }
  SUDO=(sudo)
fi

# Another apt run (an unattended upgrade, a second checkout's install) holds the lock for
# a while: wait for it rather than fail.
APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0
     -o DPkg::Lock::Timeout=600)
# apt and the packages' setup scripts talk a lot; their output is shown only on failure.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run_quietly() {
  if ! "$@" </dev/null >"$log" 2>&1; then
    tail -n 50 "$log" >&2
    echo "install-deps: failed: $*" >&2
    exit 1
  fi
}
# The URI of the machine's source for the release's own suite (deb822 files first, then
# one-line lists); empty when there is none.
release_mirror() {
  local codename=$1 file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -r $file ]] || continue
    awk -v suite="$codename" '
      function flush() { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uri != "") { print uri; found = 1; exit } }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); types = suites = uri = ""; next }
      tolower($1) == "types:" { $1 = ""; types = $0 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "uris:" { uri = $2 }
      END { if (!found) flush() }' "$file" | head -n 1
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r $file ]] || continue
    # deb [options] URI suite components...
    sed -E 's/\[[^]]*\]//' "$file" | awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2; exit }'
  done
}

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
backports_list=/etc/apt/sources.list.d/vexcard-backports.sources
if [[ ${#BACKPORTS_PACKAGES[@]} -gt 0 && ! -e $backports_list ]] &&
   ! apt-cache policy 2>/dev/null | grep -q " $codename-backports/"; then
  mirror=$(release_mirror "$codename" | head -n 1)
  if [[ -z $codename || -z $mirror ]]; then
    echo "install-deps: no Debian source for '$codename' among the machine's apt sources; add $codename-backports by hand" >&2
    exit 1
  fi
  echo "install-deps: adding $codename-backports from the machine's mirror"
  printf 'Types: deb\nURIs: %s\nSuites: %s-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$mirror" "$codename" | "${SUDO[@]}" tee "$backports_list" >/dev/null
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install-deps: adding the i386 architecture (Wine's 32-bit half)"
  run_quietly "${SUDO[@]}" dpkg --add-architecture i386
fi

echo "install-deps: apt-get update"
run_quietly "${APT[@]}" update
echo "install-deps: installing $(( ${#PACKAGES[@]} + ${#I386_PACKAGES[@]} + ${#BACKPORTS_PACKAGES[@]} )) packages"
backports=()
for package in "${BACKPORTS_PACKAGES[@]}"; do backports+=("$package/$codename-backports"); done
run_quietly "${APT[@]}" install -y "${PACKAGES[@]}" "${I386_PACKAGES[@]}" "${backports[@]}"
echo "install-deps: done"
