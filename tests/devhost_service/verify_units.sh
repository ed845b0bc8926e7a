#!/bin/sh
# Installs the build into a scratch root (DESTDIR) and checks its systemd units there with
# systemd-analyze verify, the system's own units copied beside them for the targets they name.
# Any complaint fails, warnings included (an unknown key is only a warning). Skipped (77) with
# the reason where systemd-analyze cannot verify units on this machine.
# usage: verify_units.sh BUILD_DIR WORK PREFIX
set -u
build=$1 work=$2 prefix=$3
skip() { echo "skipped: $*"; exit 77; }
command -v systemd-analyze >/dev/null || skip "no systemd-analyze (apt-get install systemd)"
[ -d /usr/lib/systemd/system ] || skip "no system units in /usr/lib/systemd/system"
rm -rf "$work" && mkdir -p "$work/usr/lib/systemd" || exit 1
cp -r /usr/lib/systemd/system "$work/usr/lib/systemd/" || exit 1

# A unit known to be sound first: where even it fails, verify does not run here.
mkdir -p "$work/probe" && printf '[Service]\nExecStart=/bin/true\n' >"$work/probe/probe.service"
if ! out=$(systemd-analyze verify --man=no "$work/probe/probe.service" 2>&1) || [ -n "$out" ]; then
  skip "systemd-analyze verify cannot run here: $out"
fi

DESTDIR=$work cmake --install "$build" >/dev/null || exit 1
units=$work$prefix/lib/systemd
status=0
check() {
  out=$(systemd-analyze verify --man=no "$@" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || [ -n "$out" ]; then
    echo "systemd-analyze verify $*: exit $rc"
    echo "$out"
    status=1
  else
    echo "verified: $*"
  fi
}
check --root="$work" "$units/system/tulmex-devhost.socket" "$units/system/tulmex-devhost.service"
# A user's manager takes no --root: the user unit is verified as a copy whose program is the one
# installed in the scratch root (its path there, the prefix's path under it).
mkdir -p "$work/user-unit" "$work/run" && chmod 700 "$work/run" || exit 1
sed "s|^ExecStart=$prefix/|ExecStart=$work$prefix/|" "$units/user/tulmex-devhost.service" \
  >"$work/user-unit/tulmex-devhost.service" || exit 1
XDG_RUNTIME_DIR=$work/run check --user "$work/user-unit/tulmex-devhost.service"
for file in "$work$prefix/lib/sysusers.d/tulmex.conf" "$work$prefix/lib/tmpfiles.d/tulmex.conf"; do
  [ -s "$file" ] || { echo "not installed: $file"; status=1; }
done
exit $status
