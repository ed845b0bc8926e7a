#!/usr/bin/env bash
# Drives each failure a client meets against the installed simulator and reads the code it leaves
# from a C client of the installed package (consumer/last_errors.c):
#   run_last_errors.sh PREFIX ROOT CLIENT
# PREFIX is the installed package (bin/tulmex-devsim, the resolver in lib*/tulmex/modules), ROOT a folder for the
# cases' runtime folders, CLIENT the built last_errors. Exit status 0 when every case left the
# code it should, by number and name.
set -euo pipefail
prefix=$1 root=$2 client=$3
devsim=$prefix/bin/tulmex-devsim
resolver=$(find "$prefix" -path '*/tulmex/modules/libmorlept.so' | head -n 1)
[ -n "$resolver" ] || {
  echo "no resolver module installed under $prefix" >&2
  exit 1
}
module_dir=$(dirname "$resolver")

rm -rf "$root"
mkdir -p -m 700 "$root"
unset TULMEX_DEBUG
sim=
# The install's own module folder, set aside while a case runs without the resolver.
aside=$module_dir.aside
trap '[ -z "$sim" ] || kill "$sim" 2>/dev/null || true; [ ! -d "$aside" ] || mv "$aside" "$module_dir"' EXIT

# start_sim DIR OPTION...: a simulator serving DIR, once it says ready.
start_sim() {
  local dir=$1
  shift
  "$devsim" --root "$dir" --trace "$dir/trace.txt" "$@" >"$dir/devsim.out" 2>&1 &
  sim=$!
  for _ in $(seq 200); do
    grep -q '^ready' "$dir/devsim.out" 2>/dev/null && return 0
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.05
  done
  echo "the simulator did not get ready:" >&2
  cat "$dir/devsim.out" >&2
  exit 1
}

stop_sim() {
  [ -z "$sim" ] || { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  sim=
}

# check CASE SIMULATOR MODULES EXPECTED STEP...: runs the steps in a runtime folder of the case's
# own, served by a simulator with the options SIMULATOR ("none": no device host), with the
# resolver module found (MODULES "found") or not ("missing": neither on TULMEX_MODULE_PATH nor in
# the install's own module folder); the client's output must hold each line of EXPECTED.
check() {
  local name=$1 options=$2 modules=$3 expected=$4
  shift 4
  local dir=$root/${name// /-}
  mkdir -m 700 "$dir"
  # shellcheck disable=SC2086 # the options are words
  [ "$options" = none ] || start_sim "$dir" $options
  local path=$module_dir
  if [ "$modules" = missing ]; then
    path=$dir/no-modules
    mkdir "$path"
    mv "$module_dir" "$aside"
  fi
  local steps=()
  for step in "$@"; do steps+=("${step//@DIR@/$dir}"); done
  local out
  local failed=0
  out=$(TULMEX_ROOT=$dir TULMEX_MODULE_PATH=$path "$client" "${steps[@]}") || failed=1
  [ ! -d "$aside" ] || mv "$aside" "$module_dir"
  if [ $failed -ne 0 ]; then
    echo "$name: the client failed: $out" >&2
    exit 1
  fi
  stop_sim
  while IFS= read -r line; do
    if ! grep -qxF -- "$line" <<<"$out"; then
      printf '%s: "%s" missing from:\n%s\n' "$name" "$line" "$out" >&2
      exit 1
    fi
  done <<<"$expected"
}

unplug="run:$devsim --root @DIR@ --unplug usb"
read_waits="cancel:grep -qF 'PIPE01 read 4 -> pending' @DIR@/trace.txt"

# USB finds nothing: a match that the simulator's device does not hold, or no device host at all.
# startThread leaves an earlier code first, which the failure must not pass on. The open sleeps
# 2 s after each of its 3 attempts.
check "no USB device" "" found \
  "start = 1, last 1062 ERROR_SERVICE_NOT_ACTIVE
check = 0, last 2 ERROR_FILE_NOT_FOUND
open = 0, last 2 ERROR_FILE_NOT_FOUND" match:MDL:NONE start stop check start stop open
check "no USB device host" none found \
  "start = 1, last 1722 RPC_S_SERVER_UNAVAILABLE
check = 0, last 2 ERROR_FILE_NOT_FOUND" start stop check
# The parallel identification runs once the system is classified (startThread classifies it).
check "no device" "--usb off --parallel none" found \
  "start = 1, last 1062 ERROR_SERVICE_NOT_ACTIVE
check-any = 0, last 2 ERROR_FILE_NOT_FOUND" start check-any
check "no device host" none found \
  "start = 1, last 1722 RPC_S_SERVER_UNAVAILABLE
acquire:2 = 1, last 2 ERROR_FILE_NOT_FOUND" start acquire:2
check "device gone" "" found \
  "read = 1167, last 1167 ERROR_DEVICE_NOT_CONNECTED
write = 0, last 1167 ERROR_DEVICE_NOT_CONNECTED" open "$unplug" read write
# A refusal is an answer, not a failure of the system: it sets no code.
check "port refused" "" found \
  "acquire:2 = 0, last 0 ERROR_SUCCESS" acquire:1 acquire:2
# The shortest time-out: 1 ms, then the 2 s the library gives the transfer before it cancels it.
check "timed out" "--never-complete" found \
  "read = 997, last 997 ERROR_IO_PENDING" open timeout:1 read
check "cancelled" "--never-complete" found \
  "cancel = 995, last 995 ERROR_OPERATION_ABORTED" open "$read_waits"
check "no connection open" "" found \
  "read = 6, last 6 ERROR_INVALID_HANDLE
read0 = 6, last 6 ERROR_INVALID_HANDLE" open close read read0
# Without a connection ever opened a read reports the code an earlier call left: here
# startThread's, the ECP driver service that does not run.
check "no connection, an earlier code" "" found \
  "read = 1062, last 1062 ERROR_SERVICE_NOT_ACTIVE" start read
# A code of 1 that stands would read as success: the read reports ERROR_GEN_FAILURE and leaves it.
check "a code of 1 standing" "" found \
  "ioctl:0x12345 = 0, last 1 ERROR_INVALID_FUNCTION
read0 = 31, last 31 ERROR_GEN_FAILURE" open ioctl:0x12345 read0
check "module missing" "" missing \
  "check = 0, last 126 ERROR_MOD_NOT_FOUND" check
check "names" none found \
  "name:997 = ERROR_IO_PENDING: the transfer has started and goes on; from a failed read or write: its time-out ran out
name:4 = UNKNOWN: a code that is not in the library's table" name:997 name:4
