#!/bin/bash
# tools/demo.sh as a user with sudo on a machine without a reader, everything installed:
# it says that the rig runs through sudo and does so, the probe runs as that user, apt is
# not touched, and stdout holds the probe's JSON lines only. The user and the commands
# that change identity are stand-ins on $PATH (id answers for a user "demo-user"; sudo and
# runuser record their arguments and run the command), so the test needs root only for
# the rig itself.
#
#   demo_test.sh WORK_DIR
#
# Exit status 125 (skipped) where the rig may not run (not root), or a package is missing.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:?}
rm -rf "$work"
mkdir -p "$work/bin"
unshare -m -n true 2>/dev/null || { echo "demo_test: needs root for the rig: not run"; exit 125; }
bash "$root/tools/install-deps.sh" --check >/dev/null || { echo "demo_test: packages missing: not run"; exit 125; }

log=$work/calls
cat >"$work/bin/id" <<'SH'
#!/bin/sh
case "$*" in -u) echo 1000 ;; -un) echo demo-user ;; *) exec /usr/bin/id "$@" ;; esac
SH
cat >"$work/bin/sudo" <<SH
#!/bin/sh
echo "sudo \$*" >>"$log"
exec "\$@"
SH
cat >"$work/bin/runuser" <<SH
#!/bin/sh
echo "runuser \$*" >>"$log"
while [ "\$1" != -- ]; do shift; done
shift
exec "\$@"
SH
for tool in apt-get apt; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$log" >"$work/bin/$tool"
done
# No reader of the machine's own: pcsc_scan finds none.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/pcsc_scan"
chmod +x "$work/bin/"*
touch "$log"

PATH=$work/bin:$PATH bash "$root/tools/demo.sh" --json --no-card >"$work/out" 2>"$work/err"
status=$?
failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }
[[ $status -eq 0 ]] && ok "exit 0" || { bad "exit $status"; tail -n 20 "$work/err"; }
grep -q 'the private rig with the virtual card needs root, so it runs through sudo (the probe runs as demo-user)' "$work/err" &&
  ok "it says that it uses sudo, and why" || bad "no word of sudo on stderr"
grep -q '^sudo env HOME=' "$log" && ok "the rig ran through sudo" || bad "sudo was not used"
grep -q '^runuser -u demo-user -- ' "$log" && ok "the probe ran as the user" || bad "the probe did not run as the user"
grep -qE '^apt(-get)? ' "$log" && bad "apt ran: $(grep -E '^apt' "$log")" || ok "nothing missing: apt did not run"
if jq -e -s 'length > 0 and all(.[]; type == "object" and .schema == 1) and (map(select(.type == "summary"))[0].verdict == "ok")' \
     "$work/out" >/dev/null 2>&1; then
  ok "stdout: the probe's JSON lines only, verdict ok"
else
  bad "stdout is not the probe's JSON lines"; head -n 5 "$work/out"
fi
[[ $failures -eq 0 ]] && { echo "demo_test: PASS"; exit 0; }
echo "demo_test: FAIL ($failures)"
exit 1
