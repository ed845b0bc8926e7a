#!/usr/bin/env bash
# Runs the example clients, and the installed devmon's module search, against the simulator in a
# runtime folder of their own:
#   run_examples.sh PREFIX ROOT BINDIR...
# PREFIX is the installed package (bin/, lib*/tulmex/modules), each BINDIR holds a status_host and
# a scan_client. No TULMEX_MODULE_PATH is set: the installed library finds the resolver module in
# its own module folder. Exit status 0 when every client did its job.
set -euo pipefail
prefix=$1 root=$2
shift 2

rm -rf "$root"
mkdir -p -m 700 "$root"  # a runtime folder open to others is refused
export TULMEX_ROOT=$root
unset TULMEX_DEBUG
unset TULMEX_MODULE_PATH
module_dir=$(dirname "$(find "$prefix" -path '*/tulmex/modules/libmorlept.so' | head -n 1)")
[ "$module_dir" != . ] || { echo "libmorlept.so is not installed in a tulmex/modules folder" >&2; exit 1; }

"$prefix/bin/tulmex-devsim" --root "$root" --trace "$root/trace.txt" >"$root/devsim.out" 2>&1 &
devsim=$!
trap 'kill "$devsim" 2>/dev/null || true; wait "$devsim" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  grep -q '^ready' "$root/devsim.out" 2>/dev/null && break
  kill -0 "$devsim" 2>/dev/null || { cat "$root/devsim.out" >&2; exit 1; }
  sleep 0.05
done
grep -q '^ready' "$root/devsim.out" || { echo "the simulator did not get ready" >&2; exit 1; }

expect() { # expect NAME OUTPUT TEXT: the output holds the text
  if ! grep -qF -- "$3" <<<"$2"; then
    printf '%s: "%s" missing from:\n%s\n' "$1" "$3" "$2" >&2
    exit 1
  fi
}

for dir in "$@"; do
  out=$("$dir/scan_client" 'SCAN A4') || { echo "$dir/scan_client failed: $out" >&2; exit 1; }
  expect scan_client "$out" "PortAcquire(2): granted"
  expect scan_client "$out" "DeviceWrite: 1, 7 bytes"
  expect scan_client "$out" "DeviceRead: 1, 7 bytes: SCAN A4"
  expect scan_client "$out" "PortRelease(2): released"

  # Ends with the first alert: the monitor's first cycle, one poll interval after the start.
  out=$("$dir/status_host" 10 1) || { echo "$dir/status_host failed: $out" >&2; exit 1; }
  expect status_host "$out" "DeviceCheck: the device is there"
  expect status_host "$out" "registerAlet: the owner was 0"
  expect status_host "$out" "alert ALERT_DEVICE_PRESENT (0x1008), lParam 0x"
  expect status_host "$out" "1 alerts"
done

# The search order of the installed library, seen through DeviceCheck on USB alone, which only
# the resolver module finds: TULMEX_MODULE_PATH first (a decoy libmorlept.so there, an empty
# module without "Control", hides the installed one), then the install's module folder, also
# once the whole installed tree has moved elsewhere.
decoy=$root/decoy empty=$root/empty moved=$root/moved
mkdir -p "$decoy" "$empty"
cp "$(find "$prefix" -name liblorvenic.so | head -n 1)" "$decoy/libmorlept.so"
cp -a "$prefix" "$moved"
module_subdir=$(realpath --relative-to="$prefix" "$module_dir")
check() { # check PREFIX MODULE_PATH EXPECTED_STATUS: devmon device check --usb-only
  local status=0
  out=$(env ${2:+TULMEX_MODULE_PATH=$2} "$1/bin/devmon" device --usb-only check 2>&1) || status=$?
  if [ "$status" != "$3" ]; then
    printf 'devmon from %s with TULMEX_MODULE_PATH=%s: exit %s, not %s:\n%s\n' "$1" "$2" \
      "$status" "$3" "$out" >&2
    exit 1
  fi
}
check "$prefix" "" 0
check "$prefix" "$empty" 0
check "$prefix" "$decoy" 1
check "$moved" "" 0
# Without the installed resolver, devmon says where it looked, the moved tree's folder among them.
rm -rf "${moved:?}/$module_subdir"
check "$moved" "$empty" 1
expect devmon "$out" "devmon: device: module morlept.dll not found: no libmorlept.so among the modules loaded, in TULMEX_MODULE_PATH ($empty), in the install's module folder ($(realpath "$moved")/$module_subdir) or on the system loader's search"

# The simulator saw each scan client's command go out and its reply come back, byte for byte.
for what in 'PIPE00 write 5343414e204134 -> ok 7' 'PIPE01 read 7 -> ok 5343414e204134'; do
  seen=$(grep -cF -- "$what" "$root/trace.txt" || true)
  if [ "$seen" != $# ]; then
    printf 'trace: "%s" seen %s times, not %s:\n' "$what" "$seen" $# >&2
    cat "$root/trace.txt" >&2
    exit 1
  fi
done
