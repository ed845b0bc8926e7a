// The uncontended PortAcquire+PortRelease pair of libtulmex.so against a bare lock and unlock of
// a robust process-shared mutex, the lock that the pair takes for each of its two calls.
//
// The library is loaded at run time, once its settings name this run's runtime folder, a system
// without the port contention driver (Windows XP, a native 32-bit process: neither the 64-bit
// answer nor release 7 turns the driver's exchanges on) and the debug socket for its texts, on
// which nobody listens. So the pair is the arbitration alone: the lock, the classification of
// the system, the shared record's fields and the texts that nobody receives. The baseline's
// mutex lives in a shared mapping as the library's does.
//
// The ratio of the pair's median time to the mutex's is printed at the end; the repetitions run
// interleaved so that a drift of the machine's speed falls on both alike. A third benchmark,
// LockedStores, shows the least that any pair can cost: the two lock and unlock rounds with the
// five stores to the shared record that the two calls make (each of its fields is a sequentially
// consistent atomic), and nothing else.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "bench/ratio_bench.h"
#include "tulmex/tulmex.h"
#include "tulmex/version.h"

namespace {

constexpr const char* kUsage =
    "usage: tulmex_arbitration_pair_bench [--figures] [--root DIR] [--benchmark_...]\n"
    "\n"
    "Times PortAcquire(32)+PortRelease(32) of libtulmex.so, with no port contention driver and\n"
    "nobody on the debug socket, against pthread_mutex_lock+unlock of a robust process-shared\n"
    "mutex, interleaved, and prints the ratio of the medians (bound: 4x).\n"
    "\n"
    "  --figures   print only the figure line (area, figure, value, bound, OK|FAIL)\n"
    "  --root DIR  make the runtime folder under DIR (default /var/tmp)\n"
    "  --version   the program's version";

constexpr double kBound = 4;

decltype(&::PortAcquire) g_acquire = nullptr;
decltype(&::PortRelease) g_release = nullptr;
pthread_mutex_t* g_mutex = nullptr;
// Three stores under the first lock (the cached class, the owner, the free flag), two under the
// second (the owner, the free flag), as PortAcquire(32) and PortRelease(32) make them.
struct Fields {
  std::atomic<int32_t> osclass{0}, portfree{1};
  std::atomic<uint8_t> portex{0};
};
Fields* g_fields = nullptr;

void AcquireReleasePair(benchmark::State& state) {
  while (state.KeepRunning()) {
    if (g_acquire(OWNER_SCAN) != 1 || g_release(OWNER_SCAN) != 1) {
      state.SkipWithError("the pair was refused: another process holds the port");
      break;
    }
  }
}

void BareMutex(benchmark::State& state) {
  while (state.KeepRunning()) {
    benchmark::DoNotOptimize(pthread_mutex_lock(g_mutex));
    benchmark::DoNotOptimize(pthread_mutex_unlock(g_mutex));
  }
}

void LockedStores(benchmark::State& state) {
  while (state.KeepRunning()) {
    pthread_mutex_lock(g_mutex);
    g_fields->osclass = 5;
    g_fields->portex = OWNER_SCAN;
    g_fields->portfree = 0;
    pthread_mutex_unlock(g_mutex);
    pthread_mutex_lock(g_mutex);
    g_fields->portex = 0;
    g_fields->portfree = 1;
    pthread_mutex_unlock(g_mutex);
  }
}

bool MakeMutex() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  g_mutex = static_cast<pthread_mutex_t*>(page);
  g_fields = new (static_cast<char*>(page) + 64) Fields;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const bool ok = pthread_mutex_init(g_mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

bool LoadLibrary(const std::string& root) {
  setenv("TULMEX_ROOT", root.c_str(), 1);
  setenv("TULMEX_WINVER", "xp", 1);
  setenv("TULMEX_WOW64", "0", 1);
  unsetenv("TULMEX_DEBUG");
  void* library = dlopen(TULMEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "tulmex_arbitration_pair_bench: %s; build the tulmex target first\n",
                 dlerror());
    return false;
  }
  g_acquire = reinterpret_cast<decltype(&::PortAcquire)>(dlsym(library, "PortAcquire"));
  g_release = reinterpret_cast<decltype(&::PortRelease)>(dlsym(library, "PortRelease"));
  if (g_acquire == nullptr || g_release == nullptr) {
    std::fprintf(stderr, "tulmex_arbitration_pair_bench: %s lacks PortAcquire or PortRelease\n",
                 TULMEX_LIBRARY);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o = bench::ParseOptions(argc, argv, kUsage,
                                         "tulmex_arbitration_pair_bench " TULMEX_VERSION_STRING);
  if (o.done) return o.exit_code;
  if (!bench::InitializeBenchmark(o)) return 2;

  const std::string folder =
      bench::MakeRunFolder(o, "tulmex-pair-bench", "tulmex_arbitration_pair_bench");
  if (folder.empty()) return 1;
  if (!MakeMutex()) {
    std::fprintf(stderr, "tulmex_arbitration_pair_bench: cannot make a robust shared mutex\n");
    return 1;
  }
  const bool loaded = LoadLibrary(folder);
  if (loaded) {
    benchmark::RegisterBenchmark("AcquireReleasePair", AcquireReleasePair)->UseRealTime();
    benchmark::RegisterBenchmark("BareMutex", BareMutex)->UseRealTime();
    benchmark::RegisterBenchmark("LockedStores", LockedStores)->UseRealTime();
    bench::MedianReporter reporter(o.figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool ok = bench::PrintRatio(
        reporter, {"acquire+release pair vs bare mutex", "AcquireReleasePair", "BareMutex", kBound},
        o.figures);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return ok ? 0 : 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 1;
}
