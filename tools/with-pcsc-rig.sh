#!/bin/sh
# with-pcsc-rig.sh <command...>
#
# Runs the command inside a private PC/SC world: its own mount, network and process
# namespaces (every process started inside ends when the rig does, also when the rig is
# killed: nothing a test started outlives it), a tmpfs on /run/pcscd (Debian's pcscd
# ignores PCSCLITE_CSOCK_NAME, so the socket path itself must be private), and a pcscd of
# its own whose only readers are the two slots of one vpcd entry:
#   "Vex Virtual 00 00"  virtual card on TCP port $VEX_VPCD_PORT
#   "Vex Virtual 00 01"  virtual card on TCP port $VEX_VPCD_PORT + 1
# The machine's own daemon and readers are never seen. Needs root (unshare).
#
# With VEX_PCSC_RIG_READERS=none the daemon has no reader at all (a service that runs
# with nothing attached).
#
# The command sees VEX_PCSC_RIG=1, VEX_VPCD_PORT, VEX_PCSCD_PID and VEX_PCSCD_LOG.
# Exit status: the command's; 125 when this process may not make namespaces (not root),
# so that a test runner reports the rig's tests as skipped; 1 with a message on stderr
# when the rig fails to come up although it may (a fault, never a skip).
set -eu

if [ $# -eq 0 ]; then
  echo "usage: $0 <command...>" >&2
  exit 2
fi

if [ "${VEX_PCSC_RIG_INSIDE:-}" != 1 ]; then
  if ! unshare -m -n -p -f --mount-proc true 2>/dev/null; then
    echo "with-pcsc-rig: may not make private namespaces here (needs root): not run" >&2
    exit 125
  fi
  # This script goes on as the first process of the new process namespace; when it ends,
  # or unshare is killed (--kill-child), the kernel ends every process left inside.
  VEX_PCSC_RIG_INSIDE=1 exec unshare -m -n -p -f --kill-child --mount-proc --propagation private \
    "$0" "$@"
fi
unset VEX_PCSC_RIG_INSIDE

: "${VEX_VPCD_PORT:=35963}"   # 0x8C7B, vpcd's usual port; private to this namespace
export VEX_VPCD_PORT

ip link set lo up
mkdir -p /run/pcscd
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd

rig=$(mktemp -d /tmp/vex-pcsc-rig.XXXXXX)
mkdir "$rig/reader.conf.d"
readers=${VEX_PCSC_RIG_READERS:-vpcd}
[ "$readers" = none ] || cat >"$rig/reader.conf.d/vex-vpcd" <<CONF
FRIENDLYNAME "Vex Virtual"
DEVICENAME   /dev/null:$(printf '0x%X' "$VEX_VPCD_PORT")
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    $VEX_VPCD_PORT
CONF

pcscd -f -c "$rig/reader.conf.d" >"$rig/pcscd.log" 2>&1 &
daemon=$!
export VEX_PCSC_RIG=1 VEX_PCSCD_PID=$daemon VEX_PCSCD_LOG="$rig/pcscd.log"
# Under TSan: races inside pcsc-lite itself are not the channel's (the file says which),
# unless the command brings a suppressions file of its own (TSan takes one).
case ${TSAN_OPTIONS:-} in
  *suppressions=*) ;;
  *) export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")/.." && pwd)/tests/support/pcsclite-tsan.supp" ;;
esac

stop_daemon() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -rf "$rig"
}
trap stop_daemon EXIT INT TERM

# The daemon answers once its socket exists and both vpcd slots listen.
listening() {
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}
tries=0
until [ -S /run/pcscd/pcscd.comm ] && { [ "$readers" = none ] || { listening "$VEX_VPCD_PORT" &&
      listening $((VEX_VPCD_PORT + 1)); }; }; do
  tries=$((tries + 1))
  if [ $tries -gt 200 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "with-pcsc-rig: pcscd did not come up; its log:" >&2
    cat "$rig/pcscd.log" >&2
    exit 1
  fi
  sleep 0.05
done

set +e
"$@"
status=$?
set -e
exit $status
