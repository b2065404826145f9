#!/usr/bin/env bash
# The part of run-e2e.sh that runs inside the PC/SC rig (its own pcscd and network):
# the test server (which handles the rig's virtual card itself) and xfreerdp, each under
# a timeout. Exits with the server's status. Set by run-e2e.sh: E2E_RUN_DIR E2E_SERVER E2E_NAME E2E_PRELOAD;
# E2E_CARD_DELAY_MS, when the caller sets it, is the virtual card's time per answer.
set -u
run_dir=$E2E_RUN_DIR
port_file=$run_dir/port

children=()
stop_children() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_children EXIT

timeout 150 "$E2E_SERVER" --cert "$run_dir/server.crt" --key "$run_dir/server.key" \
  --port-file "$port_file" --connect-timeout 30 --virtual-card \
  ${E2E_CARD_DELAY_MS:+--card-delay "$E2E_CARD_DELAY_MS"} &
server_pid=$!
children+=("$server_pid")

for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$port_file" ]; then
  echo "the test server did not start listening"
  exit 1
fi
port=$(cat "$port_file")

# xfreerdp exits with 12 once the server has logged the session off; its verdict is not
# the test's, but a failed start shows in its log.
# A sanitizer runtime goes into xfreerdp only, not into Xvfb and xauth.
HOME=$run_dir/home timeout 120 xvfb-run -a env ${E2E_PRELOAD:+LD_PRELOAD=$E2E_PRELOAD} \
  xfreerdp "/v:127.0.0.1:$port" "/vc:$E2E_NAME" /cert:ignore /sec:tls -clipboard \
  /audio-mode:2 /log-level:ERROR </dev/null >"$run_dir/xfreerdp.log" 2>&1 &
client_pid=$!
children+=("$client_pid")

# A client that ends early (it could not load the plugin, or refused the server) leaves
# the server waiting for nothing: it gets a few seconds to finish, then is stopped.
client_gone_at=
while kill -0 "$server_pid" 2>/dev/null; do
  if [ -z "$client_gone_at" ] && ! kill -0 "$client_pid" 2>/dev/null; then
    client_gone_at=$SECONDS
  fi
  if [ -n "$client_gone_at" ] && [ $((SECONDS - client_gone_at)) -ge 5 ]; then
    echo "FAIL xfreerdp ended before the session did; the server is stopped"
    kill "$server_pid" 2>/dev/null
    break
  fi
  sleep 0.1
done
wait "$server_pid"
status=$?
wait "$client_pid"
client_status=$?
echo "xfreerdp exit status: $client_status"
# A sanitizer report from inside the client fails the run even when the session passed.
if grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' \
    "$run_dir/xfreerdp.log"; then
  echo "FAIL a sanitizer reported a fault inside xfreerdp"
  status=1
fi
if [ $status -ne 0 ]; then
  echo "---- xfreerdp log ($run_dir/xfreerdp.log) ----"
  tail -n 60 "$run_dir/xfreerdp.log"
fi
exit $status
