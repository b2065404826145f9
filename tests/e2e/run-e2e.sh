#!/usr/bin/env bash
# End-to-end run: FreeRDP's client (xfreerdp of FreeRDP 2, or xfreerdp3, on a private
# Xvfb) loads the built plugin and connects over loopback to the test server, which plays
# the "VEXCARD" session against a private pcscd with a virtual reader and the project's
# virtual card. The verdict is the server's; the last line is "e2e: PASS" or
# "e2e: FAIL: <why>".
#
#   run-e2e.sh [--client PROGRAM] --plugin SO --server EXE --rig SCRIPT --addin-dir DIR --work-dir DIR
#   run-e2e.sh [--client PROGRAM] --installed NAME --server EXE --rig SCRIPT --addin-dir DIR --work-dir DIR
#
# PROGRAM is the client (default xfreerdp); DIR is its FreeRDP's add-in folder. The plugin
# is reached through a link DIR/lib<NAME>-client.so with a NAME unique to the run (the
# client looks for /vc:NAME there and nowhere else); the link is removed on every way
# out. With --installed the plugin is the one installed as DIR/lib<NAME>-client.so (by the
# Debian package: NAME vexcard), used as it is. Everything the run starts runs inside the
# PC/SC rig, whose processes all end with it, also when this script is killed.
set -u

fail() {
  echo "e2e: FAIL: $*"
  exit 1
}

plugin= server= rig= addin_dir= work_dir= installed= client=xfreerdp
while [ $# -gt 0 ]; do
  case "$1" in
    --client) client=$2 ;;
    --plugin) plugin=$2 ;;
    --installed) installed=$2 ;;
    --server) server=$2 ;;
    --rig) rig=$2 ;;
    --addin-dir) addin_dir=$2 ;;
    --work-dir) work_dir=$2 ;;
    *) fail "unknown argument $1" ;;
  esac
  shift 2 || fail "argument $1 needs a value"
done

[ -z "$installed" ] || plugin=$addin_dir/lib$installed-client.so

# Every missing piece is named, not only the first.
missing=()
need_file() { # what path
  case "$2" in
    missing:*) missing+=("$1: ${2#missing:}") ;;
    "") missing+=("$1: not given") ;;
    *) [ -e "$2" ] || missing+=("$1: $2 does not exist") ;;
  esac
}
need_file "plugin" "$plugin"
need_file "test server" "$server"
need_file "PC/SC rig" "$rig"
[ -n "$addin_dir" ] || missing+=("FreeRDP add-in directory: unknown (freerdp2.pc not found)")
case "$client" in
  xfreerdp3) client_package="freerdp3-x11 (from the release's backports suite)" ;;
  *) client_package=freerdp2-x11 ;;
esac
command -v "$client" >/dev/null 2>&1 || missing+=("command $client (package $client_package)")
for tool in Xvfb openssl timeout nm pcscd unshare ss; do
  command -v "$tool" >/dev/null 2>&1 ||
    missing+=("command $tool (packages: xvfb openssl coreutils binutils pcscd util-linux iproute2)")
done
[ -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] ||
  missing+=("the vpcd reader driver (package vsmartcard-vpcd)")
if [ -e "$plugin" ] && command -v nm >/dev/null 2>&1; then
  nm -D --defined-only "$plugin" 2>/dev/null | grep -qw VirtualChannelEntry ||
    missing+=("plugin: $plugin does not export VirtualChannelEntry")
fi
if [ ${#missing[@]} -gt 0 ]; then
  for m in "${missing[@]}"; do echo "missing: $m"; done
  fail "${#missing[@]} piece(s) missing"
fi
[ -n "$installed" ] || [ "$(id -u)" = 0 ] || [ -w "$(dirname "$addin_dir")" ] ||
  fail "cannot create the plugin link in $addin_dir (needs root)"

name="vexe2e$$x$RANDOM"
link="$addin_dir/lib$name-client.so"
run_dir="$work_dir/$name"
created_addin_dir=0
cleanup() {
  [ -n "$installed" ] || rm -f "$link"
  # Only a directory this run created, and only when no other run still uses it.
  [ "$created_addin_dir" = 1 ] && rmdir "$addin_dir" 2>/dev/null
  true
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Links left by runs that were killed outright (their process is gone) are removed; the
# process id is part of every run's name.
for stale in "$addin_dir"/libvexe2e*x*-client.so; do
  [ -L "$stale" ] || continue
  pid=${stale##*/libvexe2e}
  pid=${pid%%x*}
  case "$pid" in *[!0-9]* | "") continue ;; esac
  kill -0 "$pid" 2>/dev/null || rm -f "$stale"
done

if [ -n "$installed" ]; then
  echo "installed plugin: $plugin"
else
  if [ ! -d "$addin_dir" ]; then
    mkdir -p "$addin_dir" || fail "cannot create $addin_dir"
    created_addin_dir=1
  fi
  ln -s "$(realpath "$plugin")" "$link" || fail "cannot create the plugin link $link"
  echo "plugin link: $link -> $(realpath "$plugin")"
fi

mkdir -p "$run_dir/home" || fail "cannot create $run_dir"
# A fresh self-signed certificate per run; the key is PKCS#8, which FreeRDP also reads as
# its RDP key.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$run_dir/server.key" \
    >"$run_dir/openssl.log" 2>&1 &&
  openssl req -new -x509 -key "$run_dir/server.key" -out "$run_dir/server.crt" -days 2 \
    -subj "/CN=localhost" >>"$run_dir/openssl.log" 2>&1 ||
  { cat "$run_dir/openssl.log"; fail "openssl cannot make the server certificate"; }

# A sanitizer build of the plugin needs its runtime loaded first into xfreerdp (which is
# not built with it). Leaks are not looked for: the client's and FreeRDP's own would
# drown the plugin's. Races inside FreeRDP's uninstrumented libraries are not ours.
preload=
for runtime in libasan libtsan; do
  path=$(ldd "$plugin" 2>/dev/null | awk -v r="$runtime" '$1 ~ "^" r "\\.so" {print $3}')
  [ -n "$path" ] && preload=$path
done
export ASAN_OPTIONS=detect_leaks=0
export TSAN_OPTIONS="suppressions=$(dirname "$(realpath "$0")")/freerdp-tsan.supp"

[ -z "$installed" ] || name=$installed
export E2E_RUN_DIR=$run_dir E2E_SERVER=$server E2E_NAME=$name E2E_PRELOAD=$preload E2E_CLIENT=$client
"$rig" bash "$(dirname "$(realpath "$0")")/run-e2e-inside.sh"
status=$?
if [ $status -eq 0 ]; then
  rm -rf "$run_dir"
  echo "e2e: PASS"
  exit 0
fi
fail "the session did not pass (status $status); logs in $run_dir"
