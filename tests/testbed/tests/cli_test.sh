#!/bin/sh
# tulmex-testbed's command line: help, version, usage errors, the command's exit status passed on,
# a command that cannot be run, and --send without a testbed.
bed=$1
fail() { echo "FAIL: $*"; exit 1; }
expect() {  # STATUS DESCRIPTION COMMAND...
  want=$1; what=$2; shift 2
  "$@" >/dev/null 2>&1
  got=$?
  [ "$got" = "$want" ] || fail "$what: exit status $got, not $want"
}
"$bed" --help | grep -q 'Exit status' || fail "--help names the exit statuses"
"$bed" --version | grep -q '^tulmex-testbed [0-9]' || fail "--version"
expect 2 "no command" "$bed"
expect 2 "unknown option" "$bed" --no-such -- true
expect 2 "bad vendor id" "$bed" --vid xyz -- true
expect 2 "bad status bytes" "$bed" --status 112233445566778899 -- true
expect 2 "unknown fault" "$bed" --fault usb:melted -- true
expect 2 "fault of a device not here" "$bed" --parallel --fault usb:busy -- true
expect 0 "the command's success" "$bed" -- true
expect 7 "the command's own status" "$bed" -- sh -c 'exit 7'
expect 137 "the command killed by SIGKILL" "$bed" -- sh -c 'kill -9 $$'
expect 127 "a command that does not exist" "$bed" -- /nonexistent/command
expect 3 "--send with no testbed" env -u TULMEX_TESTBED_CONTROL "$bed" --send ping
# Under the testbed, --send reaches it; an unknown command is an error reply (status 1).
expect 0 "--send ping under the testbed" "$bed" -- "$bed" --send ping
expect 1 "--send of an unknown command" "$bed" -- "$bed" --send 'melt usb'
out=$("$bed" --usb -- "$bed" --send 'node usb' 2>&1) || fail "node usb: $out"
[ "$out" = "/dev/bus/usb/001/002" ] || fail "node usb printed '$out'"
echo "ok"
