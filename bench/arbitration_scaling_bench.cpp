// Throughput and the longest call of 1, 2, 4, 8 and 16 processes contending for the port, on the
// light-weight pair (PortAcquire16 + PortRelease16) and the full pair (PortAcquire +
// PortRelease) of libtulmex.so, against the same arbitration made on a bare robust
// process-shared mutex: lock, take a free owner byte or refuse, unlock; and, once granted, lock,
// free it, unlock.
//
// Every process holds its own owner code and loops: an attempt, and a release when the attempt
// was granted. Each call is timed, the library's and the baseline's alike, so the figures carry
// the clock's cost too. The library runs as the pair bench has it: no port contention driver
// (Windows XP, a native 32-bit process) and nobody on the debug socket.
//
// Each repetition runs every count of processes for each of the three in a random order, so a
// drift of the machine's speed falls on all alike; a ratio is taken within one repetition.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tulmex/tulmex.h"
#include "tulmex/version.h"

namespace {

constexpr const char* kUsage =
    "usage: tulmex_arbitration_scaling_bench [--repetitions N] [--milliseconds MS] [--root DIR]\n"
    "\n"
    "Runs 1, 2, 4, 8 and 16 processes contending for the port through PortAcquire16 +\n"
    "PortRelease16 and through PortAcquire + PortRelease of libtulmex.so (no port contention\n"
    "driver, nobody on the debug socket), and the same arbitration on a bare robust shared\n"
    "mutex, each for MS milliseconds (default 200), N interleaved repetitions (default 5, at\n"
    "least 5). Prints, for each, the grants per second of all processes together and the longest\n"
    "single call, min/median/max over the repetitions, and the ratio of the grants to the bare\n"
    "mutex's in the same repetition.\n"
    "\n"
    "  --root DIR  make the runtime folder under DIR (default /var/tmp)\n"
    "  --version   the program's version";

constexpr int kCounts[] = {1, 2, 4, 8, 16};
constexpr int kMaxProcesses = 16;
enum Kind { kBare, kLight, kFull, kKinds };
constexpr const char* kKindNames[] = {"bare mutex", "light pair", "full pair"};

decltype(&::PortAcquire) g_acquire = nullptr;
decltype(&::PortRelease) g_release = nullptr;
decltype(&::PortAcquire16) g_acquire16 = nullptr;
decltype(&::PortRelease16) g_release16 = nullptr;

struct alignas(64) Tally {
  uint64_t grants = 0;
  uint64_t attempts = 0;
  int64_t longest_ns = 0;
};

// Shared by the bench and its processes. The flags that every process reads in its loop lie apart
// from the baseline's lock and owner, which the processes write.
struct Control {  // NOLINT(clang-analyzer-optin.performance.Padding): kept apart on purpose
  pthread_mutex_t mutex;
  uint8_t owner = 0;  // the baseline's owner byte, under `mutex`
  alignas(64) std::atomic<int> ready{0};
  std::atomic<int> go{0};
  std::atomic<int> stop{0};
  Tally tally[kMaxProcesses];
};
Control* g_control = nullptr;

int32_t BareAcquire(uint8_t code) {
  pthread_mutex_lock(&g_control->mutex);
  const bool free = g_control->owner == 0 || g_control->owner == code;
  if (free) g_control->owner = code;
  pthread_mutex_unlock(&g_control->mutex);
  return free ? 1 : 0;
}

void BareRelease(uint8_t code) {
  pthread_mutex_lock(&g_control->mutex);
  if (g_control->owner == code) g_control->owner = 0;
  pthread_mutex_unlock(&g_control->mutex);
}

int32_t Attempt(Kind kind, uint8_t code) {
  switch (kind) {
    case kBare:
      return BareAcquire(code);
    case kLight: {
      int32_t result = 0;
      g_acquire16(&code, &result);
      return result;
    }
    default:
      return g_acquire(code);
  }
}

void Release(Kind kind, uint8_t code) {
  switch (kind) {
    case kBare:
      BareRelease(code);
      return;
    case kLight: {
      int32_t result = 0;
      g_release16(&code, &result);
      return;
    }
    default:
      g_release(code);
  }
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Contend(Kind kind, int index) {
  // Codes without a name and without a meaning of their own (none is 0, 1, 2, 5, 16, 0x11, 0xAA).
  const auto code = static_cast<uint8_t>(0x30 + index);
  Tally t;
  // One untimed round first: the library's first call in a new process sets up its debug channel.
  if (Attempt(kind, code) != 0) Release(kind, code);
  g_control->ready.fetch_add(1);
  while (g_control->go.load(std::memory_order_acquire) == 0) {
  }
  while (g_control->stop.load(std::memory_order_relaxed) == 0) {
    const int64_t start = Now();
    const bool granted = Attempt(kind, code) != 0;
    const int64_t attempted = Now();
    t.longest_ns = std::max(t.longest_ns, attempted - start);
    ++t.attempts;
    if (!granted) continue;
    Release(kind, code);
    t.longest_ns = std::max(t.longest_ns, Now() - attempted);
    ++t.grants;
  }
  g_control->tally[index] = t;
  _exit(0);
}

struct Run {
  double grants_per_second = 0;
  double refused_share = 0;
  double longest_us = 0;
};

// One run of `processes` processes for `milliseconds`; false when a process could not be made.
bool RunOnce(Kind kind, int processes, int milliseconds, Run* run) {
  g_control->ready = 0;
  g_control->go = 0;
  g_control->stop = 0;
  g_control->owner = 0;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = fork();
    if (pid == 0) Contend(kind, i);
    if (pid < 0) {
      std::perror("tulmex_arbitration_scaling_bench: fork");
      g_control->stop = 1;
      g_control->go = 1;
      for (pid_t child : children) waitpid(child, nullptr, 0);
      return false;
    }
    children.push_back(pid);
  }
  while (g_control->ready.load() < processes) std::this_thread::yield();
  const int64_t start = Now();
  g_control->go.store(1, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  g_control->stop.store(1);
  bool ok = true;
  for (pid_t child : children) {
    int status = 0;
    ok = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  const double seconds = static_cast<double>(Now() - start) / 1e9;
  uint64_t grants = 0, attempts = 0;
  int64_t longest = 0;
  for (int i = 0; i < processes; ++i) {
    grants += g_control->tally[i].grants;
    attempts += g_control->tally[i].attempts;
    longest = std::max(longest, g_control->tally[i].longest_ns);
  }
  run->grants_per_second = static_cast<double>(grants) / seconds;
  run->refused_share =
      attempts > 0 ? 1.0 - static_cast<double>(grants) / static_cast<double>(attempts) : 0;
  run->longest_us = static_cast<double>(longest) / 1e3;
  return ok;
}

bool MakeControl() {
  void* page =
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  g_control = new (page) Control;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const bool ok = pthread_mutex_init(&g_control->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

template <typename F>
bool Find(void* library, const char* name, F* f) {
  *f = reinterpret_cast<F>(dlsym(library, name));
  if (*f != nullptr) return true;
  std::fprintf(stderr, "tulmex_arbitration_scaling_bench: %s lacks %s\n", TULMEX_LIBRARY, name);
  return false;
}

bool LoadLibrary(const std::string& root) {
  setenv("TULMEX_ROOT", root.c_str(), 1);
  setenv("TULMEX_WINVER", "xp", 1);
  setenv("TULMEX_WOW64", "0", 1);
  unsetenv("TULMEX_DEBUG");
  void* library = dlopen(TULMEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "tulmex_arbitration_scaling_bench: %s; build the tulmex target first\n",
                 dlerror());
    return false;
  }
  return Find(library, "PortAcquire", &g_acquire) && Find(library, "PortRelease", &g_release) &&
         Find(library, "PortAcquire16", &g_acquire16) &&
         Find(library, "PortRelease16", &g_release16);
}

struct Spread {
  double min, median, max;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

std::string Rate(double per_second) {
  char text[32];
  if (per_second >= 1e6) {
    std::snprintf(text, sizeof text, "%.2f M", per_second / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f k", per_second / 1e3);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 5;
  int milliseconds = 200;
  std::string root = "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = arg == "--repetitions" || arg == "--milliseconds" || arg == "--root";
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n", kUsage);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tulmex_arbitration_scaling_bench %s\n", TULMEX_VERSION_STRING);
      return 0;
    }
    if (!valued || i + 1 >= argc) {
      std::fprintf(stderr, "tulmex_arbitration_scaling_bench: bad argument '%s' (see --help)\n",
                   arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--root") {
      root = value;
    } else {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n <= 0 || n > 1000000 || (arg == "--repetitions" && n < 5)) {
        std::fprintf(stderr,
                     "tulmex_arbitration_scaling_bench: %s %s: not a number within bounds\n",
                     arg.c_str(), value.c_str());
        return 2;
      }
      (arg == "--repetitions" ? repetitions : milliseconds) = static_cast<int>(n);
    }
  }

  std::string folder = root + "/tulmex-scaling-bench-XXXXXX";
  if (mkdtemp(&folder[0]) == nullptr) {
    std::perror(("tulmex_arbitration_scaling_bench: cannot make " + folder).c_str());
    return 1;
  }
  const bool ready = MakeControl() && LoadLibrary(folder);
  bool ok = ready;
  // runs[kind][count][repetition]
  std::vector<std::vector<std::vector<Run>>> runs(
      kKinds, std::vector<std::vector<Run>>(std::size(kCounts)));
  std::mt19937 shuffle(12345);
  for (int r = 0; ok && r < repetitions; ++r) {
    for (size_t c = 0; ok && c < std::size(kCounts); ++c) {
      int order[kKinds] = {kBare, kLight, kFull};
      std::shuffle(std::begin(order), std::end(order), shuffle);
      for (int kind : order) {
        Run run;
        ok = RunOnce(static_cast<Kind>(kind), kCounts[c], milliseconds, &run);
        runs[kind][c].push_back(run);
      }
    }
  }
  if (ok) {
    std::printf("%-10s %5s  %-32s %-26s %-22s %s\n", "pair", "procs", "grants/s min / median / max",
                "vs bare mutex min/med/max", "longest call us", "refused");
    for (int kind = 0; kind < kKinds; ++kind) {
      for (size_t c = 0; c < std::size(kCounts); ++c) {
        std::vector<double> rates, ratios, longest, refused;
        for (int r = 0; r < repetitions; ++r) {
          const Run& run = runs[kind][c][r];
          rates.push_back(run.grants_per_second);
          ratios.push_back(run.grants_per_second / runs[kBare][c][r].grants_per_second);
          longest.push_back(run.longest_us);
          refused.push_back(run.refused_share);
        }
        const Spread rate = SpreadOf(rates), ratio = SpreadOf(ratios), wait = SpreadOf(longest);
        char ratio_text[48] = "-";
        if (kind != kBare)
          std::snprintf(ratio_text, sizeof ratio_text, "%.2f / %.2f / %.2f", ratio.min,
                        ratio.median, ratio.max);
        std::printf("%-10s %5d  %-32s %-26s %-22s %.0f %%\n", kKindNames[kind], kCounts[c],
                    (Rate(rate.min) + " / " + Rate(rate.median) + " / " + Rate(rate.max)).c_str(),
                    ratio_text,
                    (std::to_string(static_cast<int>(wait.min)) + " / " +
                     std::to_string(static_cast<int>(wait.median)) + " / " +
                     std::to_string(static_cast<int>(wait.max)))
                        .c_str(),
                    SpreadOf(refused).median * 100);
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return ok ? 0 : 1;
}
