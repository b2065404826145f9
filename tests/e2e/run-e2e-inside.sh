#!/usr/bin/env bash
# The part of run-e2e.sh that runs inside the PC/SC rig (its own pcscd, network and
# process namespace): the test server (which handles the rig's virtual card itself), a
# private Xvfb and the FreeRDP client, each under a timeout. Exits with the server's
# status. Every process started here is ended on every way out.
# Set by run-e2e.sh: E2E_RUN_DIR E2E_SERVER E2E_NAME E2E_PRELOAD E2E_CLIENT;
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
trap 'exit 1' INT TERM HUP

timeout 150 "$E2E_SERVER" --cert "$run_dir/server.crt" --key "$run_dir/server.key" \
  --port-file "$port_file" --connect-timeout 30 --virtual-card \
  ${E2E_CARD_DELAY_MS:+--card-delay "$E2E_CARD_DELAY_MS"} &
server_pid=$!
children+=("$server_pid")

# The X server picks a free display and writes its number once it accepts clients. It is
# this script's own child, so it goes with the others.
display_file=$run_dir/display
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$display_file" \
  >"$run_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
children+=("$xvfb_pid")

for _ in $(seq 100); do
  [ -s "$port_file" ] && [ -s "$display_file" ] && break
  kill -0 "$server_pid" 2>/dev/null && kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$port_file" ]; then
  echo "the test server did not start listening"
  exit 1
fi
if [ ! -s "$display_file" ]; then
  echo "Xvfb did not start; its log:"
  cat "$run_dir/xvfb.log"
  exit 1
fi
port=$(cat "$port_file")
display=:$(head -n 1 "$display_file")

# The client exits with 12 once the server has logged the session off; its verdict is not
# the test's, but a failed start shows in its log. It reconnects after the server drops
# the connection in the middle of the session (+auto-reconnect). The server asks for no
# credentials, but FreeRDP 3 prompts for them when none are given.
# A sanitizer runtime goes into the client only.
DISPLAY=$display HOME=$run_dir/home timeout 120 \
  env ${E2E_PRELOAD:+LD_PRELOAD=$E2E_PRELOAD} \
  "$E2E_CLIENT" "/v:127.0.0.1:$port" "/vc:$E2E_NAME" /u:vexe2e /p:vexe2e /cert:ignore /sec:tls -clipboard \
  /audio-mode:2 +auto-reconnect /log-level:ERROR </dev/null >"$run_dir/client.log" 2>&1 &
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
    echo "FAIL $E2E_CLIENT ended before the session did; the server is stopped"
    kill "$server_pid" 2>/dev/null
    break
  fi
  sleep 0.1
done
wait "$server_pid"
status=$?
wait "$client_pid"
client_status=$?
echo "$E2E_CLIENT exit status: $client_status"
# A sanitizer report from inside the client fails the run even when the session passed.
if grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' \
    "$run_dir/client.log"; then
  echo "FAIL a sanitizer reported a fault inside $E2E_CLIENT"
  status=1
fi
if [ $status -ne 0 ]; then
  echo "---- $E2E_CLIENT log ($run_dir/client.log) ----"
  tail -n 60 "$run_dir/client.log"
fi
exit $status
