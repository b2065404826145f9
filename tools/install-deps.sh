#!/bin/bash
# Installs every Debian package that building and testing the project needs.
#   tools/install-deps.sh           apt-get update, then install what is missing (as root)
#   tools/install-deps.sh --check   list the missing packages; exit 1 when there are any
# Safe to run again: apt-get leaves installed packages alone.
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
  # private namespaces for the PC/SC test rig
  iproute2 util-linux
  # the installers: the Debian package's checker, and the MSI builder and table reader
  lintian wixl msitools
)

missing_packages() {
  local package status
  for package in "${PACKAGES[@]}"; do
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

APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0)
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
echo "install-deps: apt-get update"
run_quietly "${APT[@]}" update
echo "install-deps: installing ${#PACKAGES[@]} packages"
run_quietly "${APT[@]}" install -y "${PACKAGES[@]}"
echo "install-deps: done"
