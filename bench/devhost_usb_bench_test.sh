#!/bin/sh
# tulmex_devhost_usb_bench on its command line and in short runs: the exit codes of its usage;
# that a run measures the pipes and the still-image device each against its own baseline, and the
# idle host against a direct client's status passes, with every ratio the quotient of the two
# throughputs it prints and the host's own CPU the difference of the two CPU figures it prints;
# a run under busy loops, with each ratio between the smallest and largest of its rounds;
# and the figure lines that bench/ratios reads. The figures themselves are the machine's and are not judged here.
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
  "2 --seconds x" "2 --busy" "2 --busy=-1" "2 --busy 65" "2 --busy 1x" "2 --no-such-option" \
  "2 --benchmark_no_such_option" "2 --root"; do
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

# One short run: one repetition of one iteration each, a 3 s idle span.
out=$("$program" --benchmark_repetitions=1 --benchmark_min_time=0.001 --seconds 3 2>&1)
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
# The idle figures: the host's own CPU is the host's as measured less the direct client's, which
# made about one status pass a second between the host's, so that the device saw two status
# requests a second. The client's passes cost some CPU (a dozen round trips to the testbed each:
# well over 50 us, 0.005 % at one a second) and not more than the host, which makes the same
# device calls and more (0.02 % of slack for the noise of a short span).
idle=$(printf '%s\n' "$out" | grep -A3 '^idle tulmex-devhost CPU over ')
printf '%s\n' "$idle" | awk -v span=3 '
  / the host as measured / { m = $5; b = $(NF - 3); n = substr($(NF - 1), 2) }
  / the host.s own: / { x = $4; y = $7; z = $10 }
  / status requests and / { for (i = 1; i <= NF; ++i) if ($i == "status") r = $(i - 1) }
  END {
    d = z - (x - y)
    exit !(m != "" && m == x && b == y && d < 0.0015 && d > -0.0015 && b >= 0.005 && b <= m + 0.02 &&
           n >= span - 1 && n <= span + 1 && r >= 2 * n - 2 && r <= 2 * n + 2) }' ||
  fail "the idle figures are not the host's CPU less one direct status pass a second: $idle"
printf '%s\n' "$idle" | grep -Eq ' [1-9][0-9]* alerts in the span' ||
  fail "the status host did not poll the device during the span: $idle"

# Under load: the load line names the busy loops and this process's CPUs; each figure's ratio of
# the medians lies between the smallest and the largest ratio of one round, since every round's
# ratio does; and no busy loop outlives the run.
loaded=$("$program" --busy 2 --benchmark_repetitions=3 --benchmark_min_time=0.001 --seconds 0 2>&1)
printf '%s\n' "$loaded" | grep -Eq '^load: 2 busy loops beside the round trips, on CPUs [0-9][0-9,]*$' ||
  fail "no load line for --busy 2: $loaded"
rounds=$(printf '%s\n' "$loaded" | grep -c '; by round min ')
[ "$rounds" -eq 3 ] || fail "$rounds figures, not 3, give their rounds: $loaded"
printf '%s\n' "$loaded" | grep '; by round min ' | awk '{
    for (i = 1; i <= NF; ++i) {
      if ($i == "=") r = $(i + 1)
      if ($i == "min") lo = $(i + 1) + 0
      if ($i == "median") mid = $(i + 1) + 0
      if ($i == "max") hi = $(i + 1) + 0
      if ($i == "of") n = $(i + 1)
    }
    if (!(n == 3 && lo <= mid && mid <= hi && r >= lo - 0.006 && r <= hi + 0.006)) bad = 1 }
  END { exit bad }' || fail "a figure's rounds do not hold its ratio: $loaded"
if ps -eo args= | grep -q "^$program --busy 2 "; then
  fail "busy loops outlived the run: $(ps -eo pid=,args= | grep "$program --busy 2 ")"
fi

# The figure lines: both bounded figures against 0.9, the pieces' cost without a bound (and so
# never a failure), the four idle figures of which only the host's own CPU is bound, nothing else
# on stdout.
figures=$("$program" --figures --benchmark_repetitions=1 --benchmark_min_time=0.001 --seconds 1 2>/dev/null)
printf '%s\n' "$figures" | awk -F '\t' '
  NF != 5 || $1 != "performance" { bad = 1 }
  $2 ~ /^USB pipes 1 MiB .* in 4096-byte pieces$/ && $4 == ">= 0.9" && $5 ~ /^(OK|FAIL)$/ { ++p }
  $2 ~ /^still-image 1 MiB / && $4 == ">= 0.9" && $5 ~ /^(OK|FAIL)$/ { ++s }
  $2 ~ /in 1 MiB transfers/ && $4 == "none" && $5 == "OK" { ++w }
  $2 ~ /^idle tulmex-devhost CPU, .* as measured$/ && $4 == "none" && $5 == "OK" { ++h }
  $2 ~ /device calls with libusb directly$/ && $4 == "none" && $5 == "OK" { ++b }
  $2 ~ /^idle tulmex-devhost own CPU / && $3 ~ /^-?[0-9.]+%$/ && $4 == "< 0.1%" && $5 ~ /^(OK|FAIL)$/ { ++o }
  $2 ~ /^idle testbed CPU / && $4 == "none" && $5 == "OK" { ++t }
  END { exit !(!bad && NR == 7 && p == 1 && s == 1 && w == 1 && h == 1 && b == 1 && o == 1 && t == 1) }' ||
  fail "the --figures lines are not the seven figures: $figures"
out="$out
$loaded
$figures"

if [ "$failures" -ne 0 ]; then
  printf '%s\n' "$out"
  exit 1
fi
echo "ok"
