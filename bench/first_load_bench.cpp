// The first load of libtulmex.so against the first load of a trivial module: in a fresh process
// each time, dlopen, one call of an export, dlclose, timed inside that process (so the process's
// own start is not counted, and every load is the first of its process).
//
// libtulmex.so's load sets up the shared record in the runtime folder: with no other process
// using it, the record gets its load values. The runtime folder lies on disk (by default under
// /var/tmp; --root chooses another place), where the record's file is kept between runs as it is
// in use. The export called is PortTest, on a system without the port contention driver
// (Windows XP, a native 32-bit process), so the call itself reads one field. The trivial module
// exports one function that returns 1.
//
// A third benchmark loads the library on a fresh runtime folder each time: the folder and the
// record's file are made by the load (one level of the folder, under the run's folder), and
// removed after it, outside the time.
//
// The ratios of the medians are printed at the end, with the spread of the per-repetition times;
// the repetitions run interleaved so that a drift of the machine's speed falls on all alike.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_bench.h"
#include "tulmex/version.h"

namespace {

constexpr const char* kUsage =
    "usage: tulmex_first_load_bench [--figures] [--root DIR] [--benchmark_...]\n"
    "\n"
    "Times the first load of libtulmex.so (dlopen, PortTest, dlclose, each in a fresh process)\n"
    "against that of a trivial module, interleaved, with the runtime folder on disk, and prints\n"
    "the ratios of the medians: with the runtime folder there (bound: 2x), and on a fresh\n"
    "runtime folder that the load makes (bound: 3x).\n"
    "\n"
    "  --figures   print only the figure line (area, figure, value, bound, OK|FAIL)\n"
    "  --root DIR  make the runtime folder under DIR (default /var/tmp; not a tmpfs, to measure\n"
    "              the record's file on disk)\n"
    "  --version   the program's version";

constexpr double kBound = 2;
constexpr double kFreshBound = 3;

// Runs the child on one module and gives the nanoseconds it reports; -1 when it failed.
double LoadOnce(const char* module, const char* symbol) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  char* argv[] = {const_cast<char*>(TULMEX_FIRST_LOAD_CHILD), const_cast<char*>(module),
                  const_cast<char*>(symbol), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, TULMEX_FIRST_LOAD_CHILD, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char text[64] = {};
  size_t got = 0;
  while (spawned == 0 && got < sizeof text - 1) {
    const ssize_t n = read(out[0], text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  char* end = nullptr;
  const double ns = std::strtod(text, &end);
  return end != text && ns > 0 ? ns : -1;
}

// Each load in the runtime folder `root`; with `fresh`, a folder that does not exist yet, removed
// after the load.
void FirstLoad(benchmark::State& state, const char* module, const char* symbol,
               const std::string& root, bool fresh) {
  setenv("TULMEX_ROOT", root.c_str(), 1);
  while (state.KeepRunning()) {
    const double ns = LoadOnce(module, symbol);
    if (fresh) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
    if (ns < 0) {
      state.SkipWithError("the child process failed to load the module or call its export");
      break;
    }
    state.SetIterationTime(ns / 1e9);
  }
}

// The median reporter, also keeping each repetition's time so that their spread can be told.
class SpreadReporter : public bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration)
        times_[run.run_name.function_name].push_back(
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
    MedianReporter::ReportRuns(runs);
  }
  // "min/median/max" of the repetitions' times in microseconds, and of their ratios to the
  // baseline's repetitions taken in the order they ran.
  void PrintSpread(const std::string& measured, const std::string& baseline) const {
    auto m = times_.find(measured);
    auto b = times_.find(baseline);
    if (m == times_.end() || b == times_.end() || m->second.empty()) return;
    std::vector<double> ratios;
    for (size_t i = 0; i < m->second.size() && i < b->second.size(); ++i)
      ratios.push_back(m->second[i] / b->second[i]);
    std::printf("  %s %s us, %s %s us, ratio per repetition %s (%zu repetitions)\n",
                measured.c_str(), Spread(m->second, 1e-3).c_str(), baseline.c_str(),
                Spread(b->second, 1e-3).c_str(), Spread(ratios, 1).c_str(), ratios.size());
  }

 private:
  static std::string Spread(std::vector<double> values, double scale) {
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", values.front() * scale,
                  values[values.size() / 2] * scale, values.back() * scale);
    return text;
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Options o =
      bench::ParseOptions(argc, argv, kUsage, "tulmex_first_load_bench " TULMEX_VERSION_STRING);
  if (o.done) return o.exit_code;
  if (!bench::InitializeBenchmark(o)) return 2;

  const std::string root = bench::MakeRunFolder(o, "tulmex-load-bench", "tulmex_first_load_bench");
  if (root.empty()) return 1;
  setenv("TULMEX_ROOT", root.c_str(), 1);
  const std::string fresh = root + "/fresh";
  setenv("TULMEX_WINVER", "xp", 1);
  setenv("TULMEX_WOW64", "0", 1);
  unsetenv("TULMEX_DEBUG");
  // One load first, so that the record's file is there as after any earlier run.
  const bool loads = LoadOnce(TULMEX_LIBRARY, "PortTest") > 0;
  if (!loads) {
    std::fprintf(stderr, "tulmex_first_load_bench: %s could not be loaded and called in %s\n",
                 TULMEX_LIBRARY, root.c_str());
  } else {
    // A fixed count of loads a repetition: with manual time the library would otherwise aim its
    // minimum time at the loads alone and spend a hundred times that on the process starts.
    constexpr benchmark::IterationCount kLoads = 300;
    const struct {
      const char* name;
      const char* module;
      const char* symbol;
      const std::string& root;
      bool fresh;
    } loads[] = {
        {"LibraryFirstLoad", TULMEX_LIBRARY, "PortTest", root, false},
        {"LibraryFirstLoadFresh", TULMEX_LIBRARY, "PortTest", fresh, true},
        {"TrivialFirstLoad", TULMEX_TRIVIAL_MODULE, "TrivialCall", root, false},
    };
    for (const auto& l : loads)
      benchmark::RegisterBenchmark(l.name, FirstLoad, l.module, l.symbol, l.root, l.fresh)
          ->UseManualTime()
          ->Iterations(kLoads)
          ->Unit(benchmark::kMicrosecond);
  }
  bool ok = false;
  if (loads) {
    SpreadReporter reporter(o.figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bench::Ratio ratios[] = {
        {"first load vs trivial module", "LibraryFirstLoad", "TrivialFirstLoad", kBound},
        {"first load on a fresh runtime folder vs trivial module", "LibraryFirstLoadFresh",
         "TrivialFirstLoad", kFreshBound},
    };
    ok = true;
    for (const bench::Ratio& r : ratios) {
      ok = bench::PrintRatio(reporter, r, o.figures) && ok;
      if (!o.figures) reporter.PrintSpread(r.measured, r.baseline);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return ok ? 0 : 1;
}
