#!/bin/sh
# tulmex_devhost_usb_bench on its command line and in short runs: the exit codes of its usage;
# that a run measures the pipes and the still-image device each against its own baseline, and the
# idle host, with every ratio the quotient of the two throughputs it prints; and the figure lines
# that bench/ratios reads. The figures themselves are the machine's and are not judged here.
# Usage: devhost_usb_bench_test.sh PROGRAM
set -u
program=$1
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Usage: the options, each answered before any testbed is set up.
for case in "0 --help" "0 --version" "2 --seconds" "2 --seconds=-1" "2 --seconds 3601" \
  "2 --seconds x" "2 --no-such-option" "2 --benchmark_no_such_option" "2 --root"; do
  want=${case%% *}
  args=${case#* }
  # shellcheck disable=SC2086
  out=$("$program" $args 2>&1)
  got=$?
  [ "$got" -eq "$want" ] || fail "'$args' exits $got, not $want: $out"
  if [ "$want" -eq 2 ]; then
    [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "'$args' says more than one line: $out"
  fi
done
"$program" --version | grep -q '^tulmex_devhost_usb_bench [0-9]' || fail "--version names no version"

# One short run: one repetition of one iteration each, a 2 s idle span.
out=$("$program" --benchmark_repetitions=1 --benchmark_min_time=0.001 --seconds 2 2>&1)
rc=$?
[ "$rc" -eq 0 ] || [ "$rc" -eq 1 ] || fail "the run exits $rc"
printf '%s\n' "$out" | grep -E 'not measured|failed|cannot|did not|ended with|other (bytes|transfers)' &&
  fail "the run reports a failure"
table=$(printf '%s\n' "$out" | sed 's/\x1b\[[0-9;]*m//g')
# Each figure: the figure's line, the library's benchmark, its baseline. The ratio is the
# quotient of the two throughputs printed, and each is its benchmark's own byte counter (MiB/s,
# as Google Benchmark's M/s).
for case in "USB pipes 1 MiB write+read via tulmex-devhost vs libusb in 4096-byte pieces: |PipesDevhost|PipesLibusb" \
  "still-image 1 MiB write+read via tulmex-devhost vs libusb: |StillImageDevhost|StillImageLibusb" \
  "USB pipes via tulmex-devhost vs libusb in 1 MiB transfers (the pieces' cost): |PipesDevhost|PipesLibusbWhole"; do
  figure=${case%%|*}
  rest=${case#*|}
  measured=${rest%%|*}
  baseline=${rest#*|}
  line=$(printf '%s\n' "$out" | grep -F "$figure")
  [ -n "$line" ] || {
    fail "no line for '$figure'"
    continue
  }
  ratio_ok=$(printf '%s\n' "$line" | awk '{
    for (i = 1; i <= NF; ++i) if ($i == "MiB/s") v[++n] = $(i - 1); else if ($i == "=") r = $(i + 1)
    if (n != 2 || v[1] <= 0 || v[2] <= 0) { print "no"; exit }
    d = v[1] / v[2] - r; print (d < 0.006 && d > -0.006) ? "yes" : "no" }')
  [ "$ratio_ok" = yes ] || fail "the ratio is not the library's throughput over its baseline's: $line"
  for which in 1 2; do
    name=$measured
    [ $which -eq 2 ] && name=$baseline
    counted=$(printf '%s\n' "$table" | awk -v n="$name/real_time" '$1 == n { sub(/M\/s$/, "", $NF); print $NF }')
    printf '%s %s\n' "$line" "$counted" | awk -v which=$which '{
      k = 0; for (i = 1; i <= NF; ++i) if ($i == "MiB/s") v[++k] = $(i - 1)
      c = $NF; p = v[which]
      exit !(c > 0 && p / c < 1.01 && p / c > 0.99) }' ||
      fail "$name: the printed throughput is not its counter ($counted M/s): $line"
  done
done
idle=$(printf '%s\n' "$out" | grep -A1 '^idle tulmex-devhost CPU over ')
printf '%s\n' "$idle" | grep -Eq 'polling 1/s: [0-9]+\.[0-9]+ % of one core' ||
  fail "no idle figure: $idle"
printf '%s\n' "$idle" | grep -Eq ' [1-9][0-9]* status requests and [1-9][0-9]* alerts' ||
  fail "the status host did not poll the device during the span: $idle"

# The figure lines: both bounded figures against 0.9, the pieces' cost without a bound (and so
# never a failure), nothing else on stdout.
figures=$("$program" --figures --benchmark_repetitions=1 --benchmark_min_time=0.001 --seconds 0 2>/dev/null)
printf '%s\n' "$figures" | awk -F '\t' '
  NF != 5 || $1 != "performance" { bad = 1 }
  $2 ~ /^USB pipes 1 MiB .* in 4096-byte pieces$/ && $4 == ">= 0.9" && $5 ~ /^(OK|FAIL)$/ { ++p }
  $2 ~ /^still-image 1 MiB / && $4 == ">= 0.9" && $5 ~ /^(OK|FAIL)$/ { ++s }
  $2 ~ /in 1 MiB transfers/ && $4 == "none" && $5 == "OK" { ++w }
  END { exit !(!bad && NR == 3 && p == 1 && s == 1 && w == 1) }' ||
  fail "the --figures lines are not the three figures: $figures"
out="$out
$figures"

if [ "$failures" -ne 0 ]; then
  printf '%s\n' "$out"
  exit 1
fi
echo "ok"
