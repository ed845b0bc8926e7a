#!/usr/bin/env bash
# Runs the example clients against the simulator in a runtime folder of their own:
#   run_examples.sh PREFIX ROOT BINDIR...
# PREFIX is the installed package (bin/tulmex-devsim, lib*/tulmex-sim), each BINDIR holds a
# status_host and a scan_client. Exit status 0 when every client did its job.
set -euo pipefail
prefix=$1 root=$2
shift 2

rm -rf "$root"
mkdir -p -m 700 "$root"  # a runtime folder open to others is refused
export TULMEX_ROOT=$root
unset TULMEX_DEBUG
module_dir=$(dirname "$(find "$prefix" -path '*/tulmex-sim/libmorlept.so' | head -n 1)")
export TULMEX_MODULE_PATH=$module_dir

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

# The simulator saw each scan client's command go out and its reply come back, byte for byte.
for what in 'PIPE00 write 5343414e204134 -> ok 7' 'PIPE01 read 7 -> ok 5343414e204134'; do
  seen=$(grep -cF -- "$what" "$root/trace.txt" || true)
  if [ "$seen" != $# ]; then
    printf 'trace: "%s" seen %s times, not %s:\n' "$what" "$seen" $# >&2
    cat "$root/trace.txt" >&2
    exit 1
  fi
done
