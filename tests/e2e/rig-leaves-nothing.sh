#!/usr/bin/env bash
# The PC/SC rig ends every process started inside it, also when its command leaves one
# behind and when the rig itself is killed (as a test runner's timeout does), so that no
# test that runs in it (the end-to-end session's server, Xvfb and FreeRDP client among
# them) outlives it.
#   rig-leaves-nothing.sh <with-pcsc-rig.sh>
# Exit status 0 when nothing was left, 1 otherwise, 125 when the rig may not run here.
set -u
rig=$1
marker="vex-rig-leftover-$$-$RANDOM"

leftovers() { pgrep -f "^$marker" 2>/dev/null; }
cleanup() {  # also what a rig that fails this test leaves: every process naming the marker
  local pid
  for pid in $(pgrep -f "$marker" 2>/dev/null); do
    [ "$pid" != $$ ] && kill -KILL "$pid" 2>/dev/null
  done
}
trap cleanup EXIT

# 1. The command starts a process in the background and ends.
"$rig" bash -c "(exec -a $marker-1 sleep 300) & exit 0"
status=$?
[ $status -eq 125 ] && exit 125
[ $status -eq 0 ] || { echo "rig-leaves-nothing: the rig failed (status $status)"; exit 1; }

# 2. The rig is killed while its command and a background process run.
"$rig" bash -c "(exec -a $marker-2 sleep 300) & exec -a $marker-3 sleep 300" &
rig_pid=$!
started=0
for _ in $(seq 200); do
  pgrep -f "^$marker-2" >/dev/null && { started=1; break; }
  sleep 0.05
done
kill -KILL "$rig_pid"
wait "$rig_pid" 2>/dev/null

for _ in $(seq 40); do
  [ -z "$(leftovers)" ] && break
  sleep 0.05
done
[ $started -eq 1 ] || { echo "rig-leaves-nothing: FAIL: the rig's command did not start"; exit 1; }
left=$(leftovers)
if [ -n "$left" ]; then
  echo "rig-leaves-nothing: FAIL: processes outlived the rig:"
  ps -o pid=,args= -p $left
  exit 1
fi
echo "rig-leaves-nothing: nothing outlived the rig"
