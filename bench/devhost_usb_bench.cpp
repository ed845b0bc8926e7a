// Throughput of the library's USB connections through tulmex-devhost against a client that
// calls libusb itself, on the same emulated device, and the CPU of the idle host.
//
// The program runs under tulmex-testbed --usb (it starts itself there when it is not), which
// plays a USB multifunction device under umockdev whose printer and image interfaces each loop
// back what their bulk OUT takes. It starts tulmex-devhost on a runtime folder of its own and
// then, interleaved, times round trips of 1 MiB written and read back (bench/usb_round_trips.h):
//
//   PipesDevhost        libtulmex.so (loaded at run time, the resolver module from
//                       TULMEX_MODULE_PATH): DeviceOpen of the pipes, DeviceWrite and DeviceRead
//                       of 1 MiB, DeviceClose. The library moves them in pieces of 4096 bytes,
//                       each an overlapped transfer waited for on its own, so the host makes 256
//                       bulk transfers each way.
//   PipesLibusb         libusb on the printer interface in the same 4096-byte transfers: the
//                       pipes' baseline, what the wire carries for the library's calls without
//                       the host between.
//   PipesLibusbWhole    libusb on the printer interface in one 1 MiB transfer each way. Not
//                       bound: it shows what the library's piece size costs. libusb hands a 1 MiB
//                       transfer to the device as 64 requests of 16 KiB, and under umockdev each
//                       request costs about half a millisecond whatever its size, so the pieces'
//                       512 requests against 128 are most of the time.
//   StillImageDevhost   the library's still-image device (DeviceOpen's still-image kind):
//                       DeviceWrite and DeviceRead of 1 MiB, each one overlapped transfer.
//   StillImageLibusb    libusb on the image interface, one 1 MiB bulk OUT and one bulk IN: the
//                       still-image baseline.
//
// The bytes read are compared with those written, and before the timing each bounded figure's two
// round trips must have brought the device the same requests (endpoint and size, in order, from
// the testbed's log: bench/wire_transfers.h), so that a baseline cannot drift from what the
// library's calls put on the wire. Each figure is the baseline's median time over the library's
// (the library's throughput over the baseline's) in the same run; the pipes' and the still-image
// device's are bound at least 0.9. Beside it the smallest, median and largest of the ratios of
// each round of the interleaved repetitions (every benchmark runs once a round), which shows how
// far one round's noise takes the figure.
//
// With --busy N, N processes that only spin run beside the timed round trips, on the CPUs this
// process may use (taskset -c 2,3 ... --busy 4: four busy loops on the same two CPUs), so that
// a thread of the host or the client that gives up its CPU waits its turn behind them.
//
// Then the idle figures (bench/devhost_idle.cpp), over --seconds of real time while this process
// is a status host that polls once a second: tulmex-devhost's CPU as measured, the CPU of a direct
// libusb client that makes the device calls of the same passes between them (what the emulated
// device calls cost), and the difference, the host's own CPU, bound below 0.1 % of a core.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/devhost_idle.h"
#include "bench/ratio_bench.h"
#include "bench/usb_round_trips.h"
#include "bench/wire_transfers.h"
#include "tests/support/child_process.h"
#include "tulmex/version.h"

namespace {

using bench::UsbWay;

constexpr const char* kProgram = "tulmex_devhost_usb_bench";
constexpr const char* kUsage =
    "usage: tulmex_devhost_usb_bench [--figures] [--root DIR] [--seconds N] [--busy N]\n"
    "                                [--benchmark_...]\n"
    "\n"
    "Under tulmex-testbed --usb (started for it when it does not run under one), with\n"
    "tulmex-devhost on a runtime folder of its own, times round trips of 1 MiB (DeviceOpen,\n"
    "DeviceWrite, DeviceRead, DeviceClose) of libtulmex.so through the host against libusb\n"
    "directly on the same emulated device making the same transfers, interleaved, and prints\n"
    "the ratios of their throughputs (bound: at least 0.9 each):\n"
    "  the USB pipes, against libusb in the library's 4096-byte pieces on the printer interface\n"
    "  the still-image device, against libusb in one 1 MiB transfer each way on the image\n"
    "  interface\n"
    "and, without a bound, the pipes against libusb in 1 MiB transfers (what the pieces cost);\n"
    "beside each, the smallest, median and largest ratio of one round of the repetitions.\n"
    "Then, with a status host in this process polling once a second, in % of one core: the\n"
    "idle host's CPU as measured; that of a direct libusb client making the device calls of one\n"
    "status pass once a second between the host's passes (what the emulated device costs under\n"
    "umockdev); the host's own CPU, the first less the second (bound: below 0.1 %); and the\n"
    "testbed's, which serves both.\n"
    "\n"
    "  --busy N     N processes that spin beside the round trips, on this process's CPUs\n"
    "               (default 0; at most 64): the load to measure under\n"
    "  --figures    print only the figure lines (area, figure, value, bound, OK|FAIL)\n"
    "  --root DIR   make the runtime folder under DIR (default /var/tmp)\n"
    "  --seconds N  the idle span in seconds of real time, 0 to leave the idle figures out\n"
    "               (default 20)\n"
    "  --version    the program's version";

constexpr double kMinRatio = 0.9;
constexpr double kMaxIdlePercent = 0.1;
constexpr int kMaxSeconds = 3600;
constexpr int kMaxBusy = 64;
constexpr uint16_t kVendor = 0x7A11, kProduct = 0x0300;
constexpr const char* kMatch = "MDL:TX-300";
constexpr int64_t kRoundTrip = 2 * int64_t{bench::kRoundTripSize};  // bytes written and read back
constexpr int kLibraryPiece = 4096;
// tulmex-devhost's status time-out when its configuration does not set one, as here.
constexpr unsigned kHostStatusTimeoutMs = 500;
constexpr int kWhole = static_cast<int>(bench::kRoundTripSize);
// Set for the run under the testbed, so that a testbed that does not say where it is cannot make
// the program start itself again and again.
constexpr const char* kInnerVariable = "TULMEX_USB_BENCH_UNDER_TESTBED";

// One figure: the library's benchmark against its baseline; a figure without a bound is printed
// for the reader only.
struct Figure {
  const char* name;
  const char* measured;
  const char* baseline;
  bool bounded;
};

constexpr Figure kFigures[] = {
    {"USB pipes 1 MiB write+read via tulmex-devhost vs libusb in 4096-byte pieces", "PipesDevhost",
     "PipesLibusb", true},
    {"still-image 1 MiB write+read via tulmex-devhost vs libusb", "StillImageDevhost",
     "StillImageLibusb", true},
    {"USB pipes via tulmex-devhost vs libusb in 1 MiB transfers (the pieces' cost)", "PipesDevhost",
     "PipesLibusbWhole", false},
};

// Repeats `round_trip` and counts the bytes it moves.
void RunRoundTrips(benchmark::State& state, const std::function<std::string()>& round_trip) {
  while (state.KeepRunning()) {
    const std::string failed = round_trip();
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kRoundTrip);
}

// The bulk transfers the device saw since the last call (into *wire unless null); false, said on
// stderr, when the testbed cannot tell.
bool TakeWire(const char* control, std::vector<std::string>* wire) {
  std::vector<std::string> transfers;
  std::string error;
  if (!bench::TakeWireTransfers(control, &transfers, &error)) {
    std::fprintf(stderr, "%s: the transfers the device saw cannot be read: %s\n", kProgram,
                 error.c_str());
    return false;
  }
  if (wire != nullptr) *wire = std::move(transfers);
  return true;
}

double MiBPerSecond(double nanoseconds) {
  return nanoseconds > 0 ? static_cast<double>(kRoundTrip) / (1 << 20) / (nanoseconds / 1e9) : 0;
}

// The median reporter that also keeps each repetition's time by its round (its repetition
// index: with interleaving, every benchmark runs once in a round before the next round begins).
class RoundReporter : public bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    MedianReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        rounds_[run.run_name.function_name][run.repetition_index] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
  // The throughput ratios of `measured` over `baseline` in each round that both ran, in order.
  std::vector<double> Ratios(const std::string& measured, const std::string& baseline) const {
    std::vector<double> ratios;
    const auto m = rounds_.find(measured), b = rounds_.find(baseline);
    if (m == rounds_.end() || b == rounds_.end()) return ratios;
    for (const auto& [round, seconds] : m->second) {
      const auto other = b->second.find(round);
      if (other != b->second.end() && seconds > 0) ratios.push_back(other->second / seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios;
  }

 private:
  std::map<std::string, std::map<int64_t, double>> rounds_;  // seconds by name and round
};

// Prints one figure; whether it is within its bound (a figure without one always is).
bool PrintFigure(const RoundReporter& reporter, const Figure& f, bool figures) {
  const double library = reporter.Nanoseconds(f.measured);
  const double baseline = reporter.Nanoseconds(f.baseline);
  const bool known = library > 0 && baseline > 0;
  const double ratio = known ? baseline / library : 0;
  const bool ok = f.bounded ? known && ratio >= kMinRatio : true;
  char bound[16] = "none";
  if (f.bounded) std::snprintf(bound, sizeof bound, ">= %.1f", kMinRatio);
  if (figures) {
    if (known) {
      std::printf("performance\t%s\t%.2f\t%s\t%s\n", f.name, ratio, bound, ok ? "OK" : "FAIL");
    } else {
      std::printf("performance\t%s\tnot measured\t%s\t%s\n", f.name, bound, ok ? "OK" : "FAIL");
    }
  } else if (known) {
    std::printf("%s: %.2f MiB/s / %.2f MiB/s = %.2f (bound %s)%s", f.name, MiBPerSecond(library),
                MiBPerSecond(baseline), ratio, bound,
                f.bounded ? (ok ? ": within" : ": BELOW") : "");
    const std::vector<double> rounds = reporter.Ratios(f.measured, f.baseline);
    if (rounds.size() > 1) {
      std::printf("; by round min %.2f, median %.2f, max %.2f of %zu", rounds.front(),
                  rounds.size() % 2 == 1
                      ? rounds[rounds.size() / 2]
                      : (rounds[rounds.size() / 2 - 1] + rounds[rounds.size() / 2]) / 2,
                  rounds.back(), rounds.size());
    }
    std::printf("\n");
  } else {
    std::printf("%s: not measured (%s or %s gave no time)\n", f.name, f.measured, f.baseline);
  }
  std::fflush(stdout);
  return ok;
}

constexpr const char* kIdleHost = "idle tulmex-devhost CPU, status host polling 1/s, as measured";
constexpr const char* kIdleBaseline = "the same passes' device calls with libusb directly";
constexpr const char* kIdleOwn = "idle tulmex-devhost own CPU (as measured less the device calls)";
constexpr const char* kIdleTestbed =
    "idle testbed CPU beside it (the emulated device, both clients)";

bool PrintIdle(const bench::IdleFigures& f, bool figures) {
  const bool ok = f.own_percent < kMaxIdlePercent;
  if (figures) {
    std::printf("performance\t%s\t%.3f%%\tnone\tOK\n", kIdleHost, f.host_percent);
    std::printf("performance\t%s\t%.3f%%\tnone\tOK\n", kIdleBaseline, f.baseline_percent);
    std::printf("performance\t%s\t%.3f%%\t< %.1f%%\t%s\n", kIdleOwn, f.own_percent, kMaxIdlePercent,
                ok ? "OK" : "FAIL");
    std::printf("performance\t%s\t%.3f%%\tnone\tOK\n", kIdleTestbed, f.testbed_percent);
  } else {
    std::printf(
        "idle tulmex-devhost CPU over %.1f s, a status host polling 1/s, in %% of one core:\n"
        "  the host as measured %.3f %%, the same passes' device calls with libusb directly "
        "%.3f %% (%llu passes)\n"
        "  the host's own: %.3f %% - %.3f %% = %.3f %% (bound < %.1f %%): %s\n"
        "  beside it: the testbed %.3f %% (both clients), the status host %.3f %%; %llu status "
        "requests and %llu alerts in the span, %llu empty reaps (libusb's spin) at the device\n",
        f.seconds, f.host_percent, f.baseline_percent,
        static_cast<unsigned long long>(f.baseline_passes), f.host_percent, f.baseline_percent,
        f.own_percent, kMaxIdlePercent, ok ? "within" : "OVER", f.testbed_percent,
        f.status_host_percent, static_cast<unsigned long long>(f.status_requests),
        static_cast<unsigned long long>(f.alerts), static_cast<unsigned long long>(f.empty_reaps));
  }
  std::fflush(stdout);
  return ok;
}

// Runs this program again under tulmex-testbed --usb with the same arguments; its exit status.
int RunUnderTestbed(const std::vector<char*>& given) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "%s: cannot find its own program file to run under the testbed\n",
                 kProgram);
    return 1;
  }
  self[n] = '\0';
  std::vector<std::string> args = {TULMEX_TESTBED, "--usb", "--", self};
  args.insert(args.end(), given.begin() + 1, given.end());
  systest::Child bench;
  const int status =
      bench.StartInheriting(args, systest::ChangedEnvironment({{kInnerVariable, "1"}}))
          ? bench.WaitForEnd()
          : -1;
  const int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code >= 0 && code <= 2) return code;
  std::fprintf(stderr, "%s: %s could not run the bench (%s %d); see its message above\n", kProgram,
               TULMEX_TESTBED, code >= 0 ? "exit" : "signal",
               code >= 0      ? code
               : status == -1 ? -1
                              : WTERMSIG(status));
  return 1;
}

// Takes `option` N (or `option`=N) out of the arguments, N from 0 to `max`; false (said on
// stderr) for a bad value.
bool TakeNumber(int* argc, char** argv, const std::string& option, int max, int* number) {
  const std::string joined_form = option + "=";
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const bool joined = std::strncmp(argv[i], joined_form.c_str(), joined_form.size()) == 0;
    if (!joined && argv[i] != option) {
      argv[kept++] = argv[i];
      continue;
    }
    const char* value =
        joined ? argv[i] + joined_form.size() : (i + 1 < *argc ? argv[++i] : nullptr);
    char* end = nullptr;
    const long n = value != nullptr ? std::strtol(value, &end, 10) : -1;
    if (value == nullptr || *value == '\0' || *end != '\0' || n < 0 || n > max) {
      std::fprintf(stderr, "%s: %s needs a whole number from 0 to %d (see --help)\n", kProgram,
                   option.c_str(), max);
      return false;
    }
    *number = static_cast<int>(n);
  }
  *argc = kept;
  argv[kept] = nullptr;
  return true;
}

// The CPUs this process may use, as taskset -c lists them ("2,3"); "" when they cannot be read.
std::string OwnCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set) == 0) continue;
    if (!cpus.empty()) cpus += ",";
    cpus += std::to_string(cpu);
  }
  return cpus;
}

// `count` processes that spin, on the CPUs of this one, until StopBusy or this process's end.
std::vector<pid_t> StartBusy(int count) {
  std::vector<pid_t> busy;
  const pid_t parent = getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      volatile unsigned spins = 0;
      while (true) spins = spins + 1;
    }
    if (pid > 0) busy.push_back(pid);
  }
  return busy;
}

void StopBusy(const std::vector<pid_t>& busy) {
  for (const pid_t pid : busy) kill(pid, SIGKILL);
  for (const pid_t pid : busy) waitpid(pid, nullptr, 0);
}

int Measure(bench::Options& o, int seconds, int busy) {
  const char* control = std::getenv("TULMEX_TESTBED_CONTROL");
  const char* testbed_pid = std::getenv("TULMEX_TESTBED_PID");
  char* end = nullptr;
  const long testbed = testbed_pid != nullptr ? std::strtol(testbed_pid, &end, 10) : 0;
  if (control == nullptr || testbed <= 0 || *end != '\0') {
    std::fprintf(stderr,
                 "%s: tulmex-testbed gave no TULMEX_TESTBED_CONTROL or TULMEX_TESTBED_PID\n",
                 kProgram);
    return 1;
  }
  const std::string root = bench::MakeRunFolder(o, "tulmex-usb-bench", kProgram);
  if (root.empty()) return 1;

  // The host's environment is this one less every TULMEX_ setting: the umockdev preload and its
  // folder stay, so that the host sees the emulated device.
  systest::Child host;
  std::string ready;
  if (!host.Start({TULMEX_DEVHOST, "--root", root}, systest::Environment({})) ||
      !host.ReadLine(&ready) || ready != "ready " + root + "/devhost") {
    std::fprintf(stderr, "%s: %s did not start on %s (it said '%s')\n", kProgram, TULMEX_DEVHOST,
                 root.c_str(), ready.c_str());
    return 1;
  }
  setenv("TULMEX_ROOT", root.c_str(), 1);
  setenv("TULMEX_MODULE_PATH", TULMEX_RESOLVER_DIR, 1);
  setenv("TULMEX_WINVER", "vista", 1);
  setenv("TULMEX_WOW64", "0", 1);
  unsetenv("TULMEX_DEBUG");

  // Left to the end of the process: the library may still use its buffers.
  auto* d = new bench::UsbDevice;
  d->vendor = kVendor;
  d->product = kProduct;
  d->match = kMatch;
  for (size_t i = 0; i < d->out.size(); ++i) d->out[i] = static_cast<uint8_t>(i * 7 + 1);
  libusb_context* context = nullptr;
  std::string error;
  bool ready_to_run = bench::LoadLibraryExports(TULMEX_LIBRARY, &d->library, &error);
  if (!ready_to_run) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
  } else if (libusb_init(&context) != 0) {
    std::fprintf(stderr, "%s: libusb cannot start\n", kProgram);
    ready_to_run = false;
  } else if (!bench::FindUsbDevice(context, d, &error)) {
    std::fprintf(stderr, "%s: the emulated USB device %04x:%04x cannot be used: %s\n", kProgram,
                 kVendor, kProduct, error.c_str());
    ready_to_run = false;
  }

  // What is timed, by the names of kFigures. Each runs once outside the timing first, so that a
  // way that fails says why here, and the transfers the device saw for it are kept.
  struct Timed {
    const char* name;
    const char* what;
    std::function<std::string()> round_trip;
    std::vector<std::string> wire = {};
  };
  Timed timed[] = {
      {"PipesDevhost", "the pipes through tulmex-devhost",
       [d] { return bench::LibraryRoundTrip(*d, UsbWay::kPipes); }},
      {"PipesLibusb", "the printer interface with libusb in 4096-byte pieces",
       [d] { return bench::DirectRoundTrip(*d, UsbWay::kPipes, kLibraryPiece); }},
      {"PipesLibusbWhole", "the printer interface with libusb in 1 MiB transfers",
       [d] { return bench::DirectRoundTrip(*d, UsbWay::kPipes, kWhole); }},
      {"StillImageDevhost", "the still-image device through tulmex-devhost",
       [d] { return bench::LibraryRoundTrip(*d, UsbWay::kStillImage); }},
      {"StillImageLibusb", "the image interface with libusb",
       [d] { return bench::DirectRoundTrip(*d, UsbWay::kStillImage, kWhole); }},
  };
  ready_to_run = ready_to_run && TakeWire(control, nullptr);
  for (Timed& t : timed) {
    if (!ready_to_run) break;
    const std::string failed = t.round_trip();
    if (!failed.empty()) {
      std::fprintf(stderr, "%s: %s: %s\n", kProgram, t.what, failed.c_str());
      ready_to_run = false;
    }
    ready_to_run = ready_to_run && TakeWire(control, &t.wire);
  }
  // A bounded figure holds only when its baseline makes the transfers the library's calls make.
  for (const Figure& f : kFigures) {
    if (!ready_to_run || !f.bounded) continue;
    const Timed* measured = nullptr;
    const Timed* baseline = nullptr;
    for (const Timed& t : timed) {
      if (std::strcmp(t.name, f.measured) == 0) measured = &t;
      if (std::strcmp(t.name, f.baseline) == 0) baseline = &t;
    }
    const std::string differs = bench::CompareTransfers(measured->wire, baseline->wire);
    if (!differs.empty()) {
      std::fprintf(stderr, "%s: %s and %s make other transfers on the wire: %s\n", kProgram,
                   f.measured, f.baseline, differs.c_str());
      ready_to_run = false;
    }
  }

  bool ok = false;
  if (ready_to_run) {
    for (const Timed& t : timed) {
      benchmark::RegisterBenchmark(t.name, RunRoundTrips, t.round_trip)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    RoundReporter reporter(o.figures);
    if (!o.figures) {
      std::printf("load: %d busy loop%s beside the round trips, on CPUs %s\n", busy,
                  busy == 1 ? "" : "s", OwnCpus().c_str());
      std::fflush(stdout);
    }
    const std::vector<pid_t> loops = StartBusy(busy);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    StopBusy(loops);
    ok = true;
    for (const Figure& f : kFigures) ok = PrintFigure(reporter, f, o.figures) && ok;

    if (seconds > 0) {
      bench::IdleSpan span;
      span.seconds = seconds;
      span.progress = isatty(STDERR_FILENO) != 0;
      span.host = host.pid();
      span.testbed = static_cast<pid_t>(testbed);
      span.control = control;
      span.vendor = kVendor;
      span.product = kProduct;
      span.match = kMatch;
      span.device = d->device;
      span.printer = d->printer;
      span.status_timeout_ms = kHostStatusTimeoutMs;
      bench::IdleFigures idle;
      if (bench::MeasureIdle(d->library, span, &idle, &error)) {
        ok = PrintIdle(idle, o.figures) && ok;
      } else {
        std::fprintf(stderr, "%s: the idle figure: %s\n", kProgram, error.c_str());
        if (o.figures)
          std::printf("performance\t%s\tnot measured\t< %.1f%%\tFAIL\n", kIdleOwn, kMaxIdlePercent);
        ok = false;
      }
    }
  }

  if (d->device != nullptr) libusb_unref_device(d->device);
  if (context != nullptr) libusb_exit(context);
  host.Signal(SIGTERM);
  const int host_status = host.Finish();
  if (host_status != 0) {
    std::fprintf(stderr, "%s: tulmex-devhost ended with status %d\n", kProgram, host_status);
    ok = false;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<char*> given(argv, argv + argc);
  int seconds = 20;
  int busy = 0;
  if (!TakeNumber(&argc, argv, "--seconds", kMaxSeconds, &seconds) ||
      !TakeNumber(&argc, argv, "--busy", kMaxBusy, &busy))
    return 2;
  bench::Options o =
      bench::ParseOptions(argc, argv, kUsage, "tulmex_devhost_usb_bench " TULMEX_VERSION_STRING);
  if (o.done) return o.exit_code;
  if (std::getenv(kInnerVariable) == nullptr) {
    // Google Benchmark's options are checked before the testbed is set up for them.
    if (!bench::InitializeBenchmark(o)) return 2;
    return RunUnderTestbed(given);
  }
  if (!bench::InitializeBenchmark(o)) return 2;
  return Measure(o, seconds, busy);
}
