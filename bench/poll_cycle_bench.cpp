// The status monitor's cost on the POSIX layer: the CPU that a status host's polling thread takes
// per hour, and the time of one poll cycle against the device host round trips it makes.
//
// The library's code and its POSIX backend are linked into this program with the platform table
// of bench/bench_platform.h. The simulated machine runs in a process of its own
// (bench/poll_bench_host.h), so that this process's CPU is the status host's alone; the machine's
// process also drains the alert window.
//
// CPU per hour: startThread's polling thread runs thousands of passes with its waits shortened
// (the wait divisor: 1000 ms become 2 ms), and its CPU clock is read at the start of each wait, so
// that one pass costs what it costs without lasting a second. A baseline thread makes the same
// waits through the same WaitForSingleObject and nothing else. CPU per hour = CPU per pass x
// passes per hour (3600 at 1000 ms, 2400 at 1500 ms). The CPU of the device host answering, and of
// the window's reader, is the machine process's and is reported apart. Short waits keep caches
// and clocks warm: a pass after a real second's wait costs more, so --wait_divisor=1 (real waits,
// fewer passes) gives the figure of a real status host, and the shortened run a lower bound.
//
// Cycle time: PollOnce on this thread for each platform class and machine state, against the same
// requests sent as raw frames over the same kind of socket. The requests are those a cycle really
// makes: a trace client (a process of its own, with its own runtime folder) runs each cycle once
// through a relay that logs every frame; the raw client sends those frames, on a new connection
// wherever the cycle made one, to a server that answers each with the host's recorded answer.
// Ratios are medians over repetitions that run interleaved.
//
// Commands (configure once; the default preset's build/default builds it as well):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULMEX_BUILD_BENCH=ON
//         -DTULMEX_BUILD_TESTS=OFF
//   cmake --build build/bench --target tulmex_poll_cycle_bench
//   build/bench/bench/tulmex_poll_cycle_bench                  # both, about 2 minutes
//   build/bench/bench/tulmex_poll_cycle_bench --no_cycles      # CPU per hour only, 25 s
//   build/bench/bench/tulmex_poll_cycle_bench --cpu_passes=0   # cycle times only
//   build/bench/bench/tulmex_poll_cycle_bench --no_cycles --wait_divisor=1 --cpu_passes=60
//         --cpu_warmup=3                                       # real waits, about 5.5 minutes
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_platform.h"
#include "bench/poll_bench_host.h"
#include "bench/poll_bench_scenarios.h"
#include "bench/replay_server.h"
#include "core/shared_state.h"
#include "devhost/wire.h"
#include "monitor/poll_cycle.h"
#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "transport/usb_channel.h"
#include "tulmex/tulmex.h"

namespace bench {
namespace {

namespace wire = tmx::wire;

struct Options {
  size_t cpu_passes = 2000;  // passes measured per polling run; 0: no CPU measurement
  size_t cpu_warmup = 100;   // passes run first and not counted
  uint32_t wait_divisor = 500;
  bool cycles = true;  // the cycle benchmarks
};

// What the benchmark process keeps between its benchmarks.
struct Run {
  Options options;
  std::string root, trace_root;
  systest::Child machine;
  TulmexWindow window = nullptr;
  ControlLink link;
  std::map<Scenario, std::vector<Exchange>> exchanges;
  std::map<Scenario, std::vector<size_t>> last_of_slots;
  std::vector<Exchange> resolve_exchanges;  // one resolver call of the USB cycle
  std::vector<size_t> resolve_last;
  std::unique_ptr<ReplayClient> replay;
  bool have_scenario = false;
  Scenario scenario = Scenario::kUsbPresent;
};
Run* g_run = nullptr;
bool g_failed = false;  // a figure was measured on something other than what it names

// The status host's side of a scenario: the class, the identification parameters, the window.
void SetUpScenario(Scenario scenario, TulmexWindow window) {
  tmx::MonitorShared& s = tmx::Shared();
  s.m_osclass = ScenarioClass(scenario);
  s.m_pollinterval = tmx::kPollIntervalFound;  // as in a status host that has just started
  DeviceCheck(kMatch, kVendorId, ScenarioProductId(scenario), 0);
  registerAlet(window);
}

bool Use(Scenario scenario) {
  Run& r = *g_run;
  if (r.have_scenario && r.scenario == scenario) return true;
  if (r.link.Command(std::string("scenario ") + ScenarioName(scenario)) != "ok") return false;
  SetUpScenario(scenario, r.window);
  r.have_scenario = true;
  r.scenario = scenario;
  return true;
}

// ---- The trace client ----

// Runs in a process of its own, on the trace root: two cycles of each scenario to settle (the
// library's connection, the first missed identification), then one traced.
[[noreturn]] void RunTraceClient(const Run& r) {
  setenv("TULMEX_ROOT", r.trace_root.c_str(), 1);
  InstallBenchPlatform(r.options.wait_divisor);
  ControlLink link;
  if (!link.Connect(r.root)) _exit(2);
  for (Scenario scenario : kScenarios) {
    const std::string name = ScenarioName(scenario);
    if (link.Command("scenario " + name) != "ok") _exit(3);
    SetUpScenario(scenario, r.window);
    tmx::PollOnce();
    tmx::PollOnce();
    if (link.Command("trace-begin") != "ok") _exit(4);
    tmx::PollOnce();
    const std::string ended = link.Command("trace-end " + name);
    if (ended.rfind("ok ", 0) != 0 || ended == "ok 0") {
      std::fprintf(stderr, "trace of %s: %s\n", name.c_str(), ended.c_str());
      _exit(5);
    }
  }
  _exit(0);
}

// ---- Setup ----

bool StartMachineProcess(Run& r) {
  // The machine writes its one line on its standard output, the child's pipe.
  if (!r.machine.Run([&r]() -> int { RunMachineProcess(r.root, r.trace_root, STDOUT_FILENO); }))
    return false;
  std::string line;
  r.machine.ReadLine(&line, systest::milliseconds(20000));
  if (line.rfind("ready ", 0) != 0) {
    std::fprintf(stderr, "machine process: %s\n", line.empty() ? "ended" : line.c_str());
    return false;
  }
  r.window = reinterpret_cast<TulmexWindow>(
      static_cast<uintptr_t>(std::strtoul(line.c_str() + 6, nullptr, 16)));
  return true;
}

bool RunTrace(Run& r) {
  systest::Child trace;
  if (!trace.Run([&r]() -> int { RunTraceClient(r); })) return false;
  const int status = trace.WaitForEnd();
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the trace client failed (status %d)\n", status);
    return false;
  }
  return true;
}

bool Prepare(Run& r) {
  char root[] = "/tmp/tulmex-pollbench-XXXXXX";
  char trace_root[] = "/tmp/tulmex-polltrace-XXXXXX";
  if (mkdtemp(root) == nullptr || mkdtemp(trace_root) == nullptr) return false;
  r.root = root;
  r.trace_root = trace_root;
  setenv("TULMEX_MODULE_PATH", TULMEX_RESOLVER_DIR, 1);
  setenv("TULMEX_WINVER", "vista", 1);
  unsetenv("TULMEX_DEBUG");  // the debug texts go to the debug socket, where no one listens
  // Both other processes start before this one first uses the library, which reads its
  // settings once.
  if (!StartMachineProcess(r) || !RunTrace(r)) return false;
  setenv("TULMEX_ROOT", r.root.c_str(), 1);
  InstallBenchPlatform(r.options.wait_divisor);
  if (!r.link.Connect(r.root)) return false;
  for (Scenario scenario : kScenarios) {
    std::string error;
    if (!FetchExchanges(r.link, scenario, &r.exchanges[scenario], &error)) {
      std::fprintf(stderr, "%s: %s\n", ScenarioName(scenario), error.c_str());
      return false;
    }
    r.last_of_slots[scenario] = ReplayClient::LastOfSlots(r.exchanges[scenario]);
  }
  for (const Exchange& e : r.exchanges[Scenario::kUsbPresent]) {
    if (e.slot == 1) r.resolve_exchanges.push_back(e);
  }
  r.resolve_last = ReplayClient::LastOfSlots(r.resolve_exchanges);
  r.replay = std::make_unique<ReplayClient>(r.root + "/" + kRawSocket);
  return r.replay->Connect();
}

// ---- What a cycle does ----

const char* TypeName(uint16_t type) {
  switch (type) {
    case wire::kHello:
      return "hello";
    case wire::kOpen:
      return "open";
    case wire::kClose:
      return "close";
    case wire::kControl:
      return "control";
    case wire::kRead:
      return "read";
    case wire::kWrite:
      return "write";
    case wire::kGetTimeouts:
      return "get-timeouts";
    case wire::kSetTimeouts:
      return "set-timeouts";
    case wire::kResolve:
      return "resolve";
    default:
      return "other";
  }
}

// "connect hello resolve | connect hello resolve | open control close": the requests in order,
// with a new connection where the cycle made one.
std::string Describe(const std::vector<Exchange>& exchanges) {
  std::string text;
  uint32_t slot = 0;  // the connection of the request before
  for (const Exchange& e : exchanges) {
    if (e.slot != slot) {
      if (!text.empty()) text += " |";
      if (e.slot != 0) text += " connect";
      slot = e.slot;
    }
    text += std::string(" ") + TypeName(static_cast<uint16_t>(e.request[8] | e.request[9] << 8));
  }
  return text.empty() ? " (none)" : text;
}

// The window's messages since last asked, by alert code, as "PRESENT 1.00, REPLY_1 1.00": per
// `cycles` cycles.
std::string TakeAlerts(double cycles) {
  std::istringstream in(g_run->link.Command("posts"));
  std::string ok;
  uint64_t counts[6] = {};
  in >> ok;
  for (uint64_t& n : counts) in >> n;
  static const char* const kNames[] = {"PRESENT", "ABSENT",  "REPLY_1",
                                       "REPLY_2", "REPLY_3", "other"};
  std::string text;
  for (size_t i = 0; i < 6; ++i) {
    if (counts[i] == 0) continue;
    char item[48];
    std::snprintf(item, sizeof item, "%s%s %.2f", text.empty() ? "" : ", ", kNames[i],
                  static_cast<double>(counts[i]) / cycles);
    text += item;
  }
  return text.empty() ? "none" : text;
}

// The posts reach the window as datagrams: they are counted once the window's reader had time.
void LetPostsArrive() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// The alerts a cycle posts, from two cycles counted by the window.
std::string AlertsPerCycle(Scenario scenario) {
  if (!Use(scenario)) return "?";
  tmx::PollOnce();  // the absent scenario reports from its second miss on
  LetPostsArrive();
  TakeAlerts(1);
  tmx::PollOnce();
  tmx::PollOnce();
  LetPostsArrive();
  return TakeAlerts(2);
}

// ---- CPU per pass ----

struct PassFigures {
  double thread_us = 0;   // the measured thread's CPU per pass
  double process_us = 0;  // every thread of this process, per pass
  double host_us = 0;     // the machine's process, the window's reader left out
  double window_us = 0;   // the machine process's window reader
  double pass_ms = 0;     // how long a pass lasted, the shortened wait included
  uint32_t asked_ms = 0;  // the wait the thread asked for
  std::string alerts;     // the alerts of a pass
};

bool MachineCpu(uint64_t* process_ns, uint64_t* window_ns) {
  std::istringstream in(g_run->link.Command("cpu"));
  std::string ok;
  return static_cast<bool>(in >> ok >> *process_ns >> *window_ns) && ok == "ok";
}

// Measures the passes of the thread that `start` starts and `stop` ends, which records its waits.
template <typename Start, typename Stop>
PassFigures MeasurePasses(Start start, Stop stop) {
  const Options& o = g_run->options;
  const size_t first = o.cpu_warmup, last = o.cpu_warmup + o.cpu_passes;
  PassLog& log = Passes();
  log.Reset(last + 2);
  start();
  uint64_t host0 = 0, window0 = 0, host1 = 0, window1 = 0;
  log.WaitFor(first + 1);
  const uint64_t process0 = ProcessCpuNs();
  MachineCpu(&host0, &window0);
  TakeAlerts(1);
  log.WaitFor(last + 1);
  const uint64_t process1 = ProcessCpuNs();
  MachineCpu(&host1, &window1);
  stop();
  const double n = static_cast<double>(o.cpu_passes);
  PassFigures f;
  LetPostsArrive();
  // Those of the passes after the last sample (until the stop) are counted too: a few in
  // thousands.
  f.alerts = TakeAlerts(n);
  const auto per_pass_us = [n](uint64_t from, uint64_t to) {
    return static_cast<double>(to - from) / n / 1e3;
  };
  f.thread_us = per_pass_us(log.At(first).thread_cpu_ns, log.At(last).thread_cpu_ns);
  f.pass_ms = per_pass_us(log.At(first).wall_ns, log.At(last).wall_ns) / 1e3;
  f.asked_ms = log.At(last).asked_ms;
  f.process_us = per_pass_us(process0, process1);
  f.window_us = per_pass_us(window0, window1);
  f.host_us = per_pass_us(host0, host1) - f.window_us;
  return f;
}

PassFigures MeasurePolling(Scenario scenario) {
  Use(scenario);
  SetUpScenario(scenario, g_run->window);  // the interval as a status host starts with
  return MeasurePasses([] { startThread(); }, [] { stopThread(); });
}

// A thread that makes the same waits through the same call, and nothing else.
PassFigures MeasureWaitsOnly(uint32_t asked_ms) {
  std::thread thread;
  const size_t capacity = g_run->options.cpu_warmup + g_run->options.cpu_passes + 2;
  return MeasurePasses(
      [&] {
        thread = std::thread([asked_ms, capacity] {
          RecordThisThread();
          const tmx::PlatformCalls& sys = tmx::Sys();
          tmx::HANDLE wait = sys.CreateEventA(nullptr, 0, 0, nullptr);
          while (Passes().Count() < capacity) sys.WaitForSingleObject(wait, asked_ms);
          sys.CloseHandle(wait);
        });
      },
      [&] { thread.join(); });
}

void ReportCpu(Scenario scenario, const char* what) {
  const Options& o = g_run->options;
  const PassFigures poll = MeasurePolling(scenario);
  const PassFigures waits = MeasureWaitsOnly(poll.asked_ms);
  const double passes_per_hour = 3600.0 * 1000.0 / poll.asked_ms;
  const double per_hour_s = poll.thread_us * passes_per_hour / 1e6;
  const double excess_s = (poll.thread_us - waits.thread_us) * passes_per_hour / 1e6;
  const double process_s = poll.process_us * passes_per_hour / 1e6;
  const double host_s = poll.host_us * passes_per_hour / 1e6;
  std::printf(
      "\n%s (%s): interval %u ms, %zu passes measured, waits shortened to 1/%u (a pass lasted "
      "%.2f ms)\n",
      what, ScenarioName(scenario), poll.asked_ms, o.cpu_passes, o.wait_divisor, poll.pass_ms);
  std::printf("  polling thread        %8.1f us/pass  %7.3f s/hour  %.4f %% of one core\n",
              poll.thread_us, per_hour_s, per_hour_s / 36.0);
  std::printf("  waits only (baseline) %8.1f us/pass  %7.3f s/hour  %.4f %% of one core\n",
              waits.thread_us, waits.thread_us * passes_per_hour / 1e6,
              waits.thread_us * passes_per_hour / 1e6 / 36.0);
  std::printf("  polling minus waits   %8.1f us/pass  %7.3f s/hour  %.4f %% of one core\n",
              poll.thread_us - waits.thread_us, excess_s, excess_s / 36.0);
  std::printf(
      "  whole status host     %8.1f us/pass  %7.3f s/hour  (every thread of this process)\n",
      poll.process_us, process_s);
  std::printf(
      "  device host (sim)     %8.1f us/pass  %7.3f s/hour  (the machine's process, apart)\n",
      poll.host_us, host_s);
  std::printf("  window reader         %8.1f us/pass  (the machine's process, apart)\n",
              poll.window_us);
  std::printf("  alerts per pass       %s\n", poll.alerts.c_str());
  if (poll.alerts == "none") {
    std::printf("  FAILED: no alert reached the window; the polling thread ran no cycle\n");
    g_failed = true;
  }
}

// ---- Cycle benchmarks ----

void Cycle(benchmark::State& state, Scenario scenario) {
  if (!Use(scenario)) {
    state.SkipWithError("the machine's process did not take the scenario");
    return;
  }
  while (state.KeepRunning()) tmx::PollOnce();
}

void Raw(benchmark::State& state, Scenario scenario) {
  Run& r = *g_run;
  if (!Use(scenario)) {
    state.SkipWithError("the machine's process did not take the scenario");
    return;
  }
  const std::vector<Exchange>& exchanges = r.exchanges[scenario];
  const std::vector<size_t>& last = r.last_of_slots[scenario];
  while (state.KeepRunning()) {
    if (!r.replay->Replay(exchanges, last)) {
      state.SkipWithError("the replay failed");
      break;
    }
  }
}

// Steps of the USB cycle, to see where its time goes.
void ResolveUsbPath(benchmark::State& state) {
  Use(Scenario::kUsbPresent);
  char path[tmx::kUsbPathSize];
  while (state.KeepRunning()) {
    if (!tmx::ResolveUsbPath(path, sizeof path, kVendorId, kProductId, kMatch)) {
      state.SkipWithError("the resolver found no device");
      break;
    }
  }
}

void LoadResolverModule(benchmark::State& state) {
  const tmx::PlatformCalls& sys = tmx::Sys();
  while (state.KeepRunning()) {
    tmx::HMODULE module = sys.LoadLibraryA("morlept.dll");
    if (module == nullptr || sys.GetProcAddress(module, "Control") == nullptr) {
      state.SkipWithError("no resolver module");
      break;
    }
    sys.FreeLibrary(module);
  }
}

void RawResolve(benchmark::State& state) {
  Run& r = *g_run;
  Use(Scenario::kUsbPresent);
  while (state.KeepRunning()) {
    if (!r.replay->Replay(r.resolve_exchanges, r.resolve_last)) {
      state.SkipWithError("the replay failed");
      break;
    }
  }
}

void QueryUsbStatus(benchmark::State& state) {
  Use(Scenario::kUsbPresent);
  uint8_t reply[8];
  while (state.KeepRunning()) {
    tmx::DWORD count = 0;
    if (tmx::QueryUsbStatus(reply, sizeof reply, &count) != 1) {
      state.SkipWithError("no status");
      break;
    }
  }
}

void PostAlert(benchmark::State& state) {
  while (state.KeepRunning())
    tmx::Sys().PostMessageA(g_run->window, WM_DEVICE_ALERT, ALERT_DEVICE_PRESENT, 0);
}

// The console's report, and the median real and CPU time of each benchmark (microseconds).
class Reporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0, cpu = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const Times t{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = t;
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        single_[name] = t;
      }
    }
  }
  bool Get(const std::string& name, Times* t) const {
    auto m = medians_.find(name);
    if (m != medians_.end()) {
      *t = m->second;
      return true;
    }
    auto s = single_.find(name);
    if (s == single_.end()) return false;
    *t = s->second;
    return true;
  }

 private:
  using Run = benchmark::BenchmarkReporter::Run;
  std::map<std::string, Times> medians_, single_;
};

void RegisterCycles() {
  for (Scenario scenario : kScenarios) {
    const std::string name = ScenarioName(scenario);
    benchmark::RegisterBenchmark(("Cycle_" + name).c_str(), Cycle, scenario)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Raw_" + name).c_str(), Raw, scenario)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("Step_ResolveUsbPath", ResolveUsbPath)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Step_LoadResolverModule", LoadResolverModule)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Step_RawResolve", RawResolve)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Step_QueryUsbStatus", QueryUsbStatus)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Step_PostAlert", PostAlert)->Unit(benchmark::kMicrosecond);
}

void ReportCycles(const Reporter& reporter) {
  Run& r = *g_run;
  std::printf("\nOne poll cycle against the host round trips it makes (medians; us):\n");
  std::printf("  %-16s %9s %9s %9s %7s  %s\n", "scenario", "cycle", "cycle cpu", "raw", "ratio",
              "requests");
  for (Scenario scenario : kScenarios) {
    const std::string name = ScenarioName(scenario);
    Reporter::Times cycle, raw;
    if (!reporter.Get("Cycle_" + name, &cycle) || !reporter.Get("Raw_" + name, &raw)) continue;
    std::printf("  %-16s %9.1f %9.1f %9.1f %7.2f  %zu:%s\n", name.c_str(), cycle.real, cycle.cpu,
                raw.real, cycle.real / raw.real, r.exchanges[scenario].size(),
                Describe(r.exchanges[scenario]).c_str());
  }
  std::printf("\nSteps of the USB cycle (medians; us):\n");
  for (const char* step : {"Step_ResolveUsbPath", "Step_LoadResolverModule", "Step_RawResolve",
                           "Step_QueryUsbStatus", "Step_PostAlert"}) {
    Reporter::Times t;
    if (reporter.Get(step, &t))
      std::printf("  %-24s %9.1f real %9.1f cpu\n", step + 5, t.real, t.cpu);
  }
}

void Finish(Run& r) {
  r.replay.reset();
  // The machine's process may end before its answer to quit is out; one that did not take the
  // command (its control connection was never made) is ended.
  if (r.link.Command("quit") != "ok") r.machine.Signal(SIGTERM);
  r.machine.WaitForEnd();
  std::error_code ignored;
  std::filesystem::remove_all(r.root, ignored);
  std::filesystem::remove_all(r.trace_root, ignored);
}

// This program's own flags, taken out of the arguments; false for a value that is no number.
bool TakeOwnFlags(std::vector<char*>* args, Options* o) {
  bool ok = true;
  std::vector<char*> rest;
  for (char* arg : *args) {
    const std::string a = arg;
    auto value = [&](const char* flag, auto* out) {
      const std::string prefix = std::string(flag) + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      char* end = nullptr;
      const unsigned long v = std::strtoul(a.c_str() + prefix.size(), &end, 10);
      if (end == a.c_str() + prefix.size() || *end != '\0') ok = false;
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(v);
      return true;
    };
    if (a == "--no_cycles") {
      o->cycles = false;
    } else if (!value("--cpu_passes", &o->cpu_passes) && !value("--cpu_warmup", &o->cpu_warmup) &&
               !value("--wait_divisor", &o->wait_divisor)) {
      rest.push_back(arg);
    }
  }
  *args = rest;
  return ok && o->wait_divisor > 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // Unless told otherwise the repetitions are many and short, and run interleaved.
  std::vector<char*> args(argv, argv + argc);
  auto* run = new Run;  // left to the end of the process: the library's threads may use it
  g_run = run;
  if (!TakeOwnFlags(&args, &run->options)) {
    std::fprintf(stderr, "--cpu_passes, --cpu_warmup and --wait_divisor take positive numbers\n");
    return 1;
  }
  std::string defaults[] = {"--benchmark_enable_random_interleaving=true",
                            "--benchmark_repetitions=20", "--benchmark_min_time=0.1"};
  for (std::string& d : defaults) {
    const size_t name = d.find('=');
    bool given = false;
    for (char* a : args) given = given || std::strncmp(a, d.c_str(), name) == 0;
    if (!given) args.push_back(&d[0]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  if (!Prepare(*run)) {
    if (run->machine.pid() > 0) Finish(*run);
    return 1;
  }
  std::printf("Alerts per cycle, as the window received them:\n");
  for (Scenario scenario : kScenarios) {
    const std::string alerts = AlertsPerCycle(scenario);
    std::printf("  %-16s %s\n", ScenarioName(scenario), alerts.c_str());
    g_failed = g_failed || alerts == "none" || alerts == "?";
  }
  if (g_failed) std::printf("FAILED: a cycle posted no alert; its figures are not a cycle's\n");

  Reporter reporter;
  if (run->options.cycles) {
    RegisterCycles();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ReportCycles(reporter);
    std::istringstream unknown(run->link.Command("unknown"));
    std::string ok, n;
    if (unknown >> ok >> n && n != "0")
      std::printf("  (the replay server found %s requests in no trace)\n", n.c_str());
  }
  if (run->options.cpu_passes > 0) {
    ReportCpu(Scenario::kUsbPresent, "Polling thread CPU, device present on USB");
    ReportCpu(Scenario::kAbsent, "Polling thread CPU, device absent");
  }
  Finish(*run);
  return g_failed ? 1 : 0;
}
