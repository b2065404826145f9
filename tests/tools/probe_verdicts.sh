#!/bin/bash
# vexcard-probe against the library in each situation an administrator meets, inside the
# private PC/SC rig: a card that answers, readers without a card, no reader, no service, a
# PC/SC library that does not load, a library that does not load; the exit status and the
# verdict of each, every stdout line of --json a JSON object of schema 1, the tracing it
# reports (and the trace's first record naming the version), --watch's time stamps and
# --explain-trace on the trace the session wrote.
#
#   probe_verdicts.sh PROBE VCARD RIG WORK_DIR
#
# Exit status 125 (skipped) where the rig may not run (not root).
set -uo pipefail

probe=${1:?} vcard=${2:?} rig=${3:?} work=${4:?}
rm -rf "$work"
mkdir -p "$work"
failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }

if ! unshare -m -n true 2>/dev/null; then
  echo "probe_verdicts: may not make private namespaces here (needs root): not run"
  exit 125
fi
command -v jq >/dev/null || { echo "FAIL jq is missing (package jq)"; exit 1; }
# Under TSan: races inside pcsc-lite itself are not the channel's (the file says which).
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")/../support" && pwd)/pcsclite-tsan.supp"
version=$("$probe" --version | sed -n 's/^vexcard-probe //p')

# Every line a JSON object of schema 1 with a type; answers the summary's verdict, or
# "not-json".
json_verdict() { # json_verdict FILE
  if ! jq -e -s 'length > 0 and all(.[]; type == "object" and .schema == 1 and (.type | type) == "string")' \
       "$1" >/dev/null 2>&1; then
    echo not-json
    return
  fi
  jq -r -s 'map(select(.type == "summary")) | if length == 1 then .[0].verdict else "no-summary" end' "$1"
}

# case NAME STATUS VERDICT COMMAND...: the probe's command (--json is added) in the rig
# or around it, its status and verdict.
run_case() {
  local name=$1 status=$2 verdict=$3 got
  shift 3
  "$@" >"$work/$name.out" 2>"$work/$name.err"
  got=$?
  local found
  found=$(json_verdict "$work/$name.out")
  if [[ $got -eq $status && $found == "$verdict" ]]; then
    ok "$name: exit $status, verdict $verdict"
  else
    bad "$name: exit $got, verdict $found (expected $status, $verdict)"
    tail -n 5 "$work/$name.out" "$work/$name.err"
  fi
}

with_card() {  # the rig with the virtual card in the first reader
  VEX_CARD="$vcard" "$rig" bash -c '"$VEX_CARD" --port "$VEX_VPCD_PORT" & card=$!; sleep 1; "$@"; s=$?; kill $card; wait $card 2>/dev/null; exit $s' card "$@"
}
no_service() {  # a machine where nothing listens on pcscd's socket
  unshare -m bash -c 'mount -t tmpfs tmpfs /run/pcscd && exec "$@"' no-service "$@"
}
mkdir -p "$work/bad-pcsc"
echo "not a library" >"$work/bad-pcsc/libpcsclite.so.1"

run_case card 0 ok with_card "$probe" --json
run_case readers-only 0 ok "$rig" "$probe" --json --no-card
run_case no-card 5 no_card "$rig" "$probe" --json
run_case no-reader 4 no_readers env VEX_PCSC_RIG_READERS=none "$rig" "$probe" --json
run_case no-service 3 pcsc_service_not_running no_service "$probe" --json --timeout 2000
run_case pcsc-library 3 pcsc_library_not_loadable \
  "$rig" env LD_LIBRARY_PATH="$work/bad-pcsc" "$probe" --json
run_case no-library 2 library_failed "$probe" --json --library "$work/none.so"

expect_json() { # expect_json CASE WHAT JQ-FILTER: the filter holds for the case's lines
  if jq -e -s "$3" "$work/$1.out" >/dev/null 2>&1; then ok "$1: $2"; else bad "$1: $2"; fi
}
expect_json no-reader "the summary counts 0 readers" 'map(select(.type == "summary"))[0].readers == 0'
expect_json no-service "it says to start the service" \
  'map(select(.type == "summary"))[0].text == "PC/SC service not running: start pcscd"'
expect_json pcsc-library "it names the library and why it does not load" \
  'map(select(.type == "summary"))[0].text | startswith("PC/SC library not loadable: '"$work"'/bad-pcsc/libpcsclite.so.1: ")'
expect_json card "the reader list is an array, the ATR one spelling" \
  'map(select(.request == "LIST_READERS"))[0].readers == ["Vex Virtual 00 00", "Vex Virtual 00 01"] and
   (map(select(.type == "exchange" and .atr != null) | .atr) | length > 0 and all(test("^([0-9A-F]{2})*$")))'
expect_json card "the attribute the virtual reader lacks is shown as not provided" \
  'map(select(.request == "GET_ATTRIB"))[0] | .provided == false and .result_name == "SCARD_E_UNSUPPORTED_FEATURE"'
expect_json card "the probe names its version first" \
  '.[0].type == "probe" and .[0].version == "'"$version"'"'

# The transcript ends with the verdict.
"$rig" "$probe" --no-card >"$work/text.out" 2>&1
[[ $(tail -n 1 "$work/text.out") == 'verdict: OK: the channel works and the PC/SC service lists 2 reader(s): "Vex Virtual 00 00", "Vex Virtual 00 01"'* ]] &&
  ok "text: the last line is the verdict" || bad "text: last line '$(tail -n 1 "$work/text.out")'"

# Tracing, as the settings say: reported, and the session's trace opens with the version.
store=${VEX_REGISTRY_USER_FILE:?the test runs with private stores}
mkdir -p "$(dirname "$store")" "$work/trace"
write_trace_setting() {
  (umask 077 && printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Halvern Card Systems\\Quillon Client]\n"TraceFileLogName_vexVCClientSC"="%s"\n' "$1" >"$store")
}
write_trace_setting "$work/trace/vexcard.log"
with_card "$probe" --json >"$work/traced.out" 2>"$work/traced.err"
expect_json traced "tracing on, to the file the setting names" \
  'map(select(.type == "tracing"))[0] | .on == true and .file == "'"$work"'/trace/vexcard.log" and .folder_missing == false'
first=$(grep -v '^$' "$work/trace/vexcard.log" 2>/dev/null | sed -n 2p)
[[ $first == "vexVCClientSC version $version" ]] && ok "trace: the first record names the version" ||
  bad "trace: the first record is '$first'"
if "$probe" --explain-trace "$work/trace/vexcard.log" >"$work/explained.out" 2>&1 &&
   grep -q 'CMD = 1b (CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT)' "$work/explained.out" &&
   grep -q 'SCardTransmit = 0 (SCARD_S_SUCCESS)' "$work/explained.out"; then
  ok "explain-trace: commands and results by name"
else
  bad "explain-trace"; head -n 20 "$work/explained.out"
fi
write_trace_setting "$work/no-such-folder/vexcard.log"
"$rig" "$probe" --json --no-card >"$work/lost.out" 2>/dev/null
expect_json lost "a trace file in a missing folder is reported as writing nothing" \
  'map(select(.type == "tracing"))[0].folder_missing == true'
rm -f "$store"

# --watch: a card inserted while it watches shows as an event with its time.
VEX_PROBE="$probe" VEX_CARD="$vcard" "$rig" bash -c '
  "$VEX_PROBE" --json --no-card --watch & probe=$!
  sleep 3; "$VEX_CARD" --port "$VEX_VPCD_PORT" & card=$!
  sleep 2; kill -INT $probe; wait $probe; s=$?; kill $card; wait $card 2>/dev/null; exit $s' >"$work/watch.out" 2>"$work/watch.err"
status=$?
[[ $status -eq 0 ]] && ok "watch: ends with status 0 when interrupted" || bad "watch: status $status"
expect_json watch "the inserted card is an event with a time stamp" \
  'map(select(.type == "readers" and .time != null and (.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z$")) and
              any(.readers[]; .card))) | length > 0'

[[ $failures -eq 0 ]] && { echo "probe_verdicts: PASS"; exit 0; }
echo "probe_verdicts: FAIL ($failures)"
exit 1
