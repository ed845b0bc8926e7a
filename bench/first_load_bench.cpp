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
// The ratio of the medians is printed at the end; the repetitions run interleaved so that a
// drift of the machine's speed falls on both alike.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/ratio_bench.h"
#include "tulmex/version.h"

namespace {

constexpr const char* kUsage =
    "usage: tulmex_first_load_bench [--figures] [--root DIR] [--benchmark_...]\n"
    "\n"
    "Times the first load of libtulmex.so (dlopen, PortTest, dlclose, each in a fresh process)\n"
    "against that of a trivial module, interleaved, with the runtime folder on disk, and prints\n"
    "the ratio of the medians (bound: 2x).\n"
    "\n"
    "  --figures   print only the figure line (area, figure, value, bound, OK|FAIL)\n"
    "  --root DIR  make the runtime folder under DIR (default /var/tmp; not a tmpfs, to measure\n"
    "              the record's file on disk)\n"
    "  --version   the program's version";

constexpr double kBound = 2;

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

void FirstLoad(benchmark::State& state, const char* module, const char* symbol) {
  while (state.KeepRunning()) {
    const double ns = LoadOnce(module, symbol);
    if (ns < 0) {
      state.SkipWithError("the child process failed to load the module or call its export");
      break;
    }
    state.SetIterationTime(ns / 1e9);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o =
      bench::ParseOptions(argc, argv, kUsage, "tulmex_first_load_bench " TULMEX_VERSION_STRING);
  if (o.done) return o.exit_code;
  if (!bench::InitializeBenchmark(o)) return 2;

  const std::string root = bench::MakeRunFolder(o, "tulmex-load-bench", "tulmex_first_load_bench");
  if (root.empty()) return 1;
  setenv("TULMEX_ROOT", root.c_str(), 1);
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
    benchmark::RegisterBenchmark("LibraryFirstLoad", FirstLoad, TULMEX_LIBRARY, "PortTest")
        ->UseManualTime()
        ->Iterations(kLoads)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("TrivialFirstLoad", FirstLoad, TULMEX_TRIVIAL_MODULE,
                                 "TrivialCall")
        ->UseManualTime()
        ->Iterations(kLoads)
        ->Unit(benchmark::kMicrosecond);
  }
  bool ok = false;
  if (loads) {
    bench::MedianReporter reporter(o.figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ok = bench::PrintRatio(
        reporter, {"first load vs trivial module", "LibraryFirstLoad", "TrivialFirstLoad", kBound},
        o.figures);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return ok ? 0 : 1;
}
