// The platform table of the poll cycle benchmark: the POSIX layer's calls, linked into the
// benchmark with the library's code, with a few changed so that hours of polling can be measured
// in seconds:
//
//   WaitForSingleObject and Sleep wait the time asked for divided by the wait divisor (1: as
//   asked), so that a pass of the polling thread costs what it costs but does not last a second;
//   StartThread marks the thread it starts: each of that thread's waits is recorded in the pass
//   log, with the thread's CPU clock at that moment;
//   LoadLibraryA("tulmex.dll") and the calls on that module: the library's code is part of this
//   program, which is not a loadable module, so the polling thread's hold on "its" module is a
//   hold on nothing.
#ifndef TULMEX_BENCH_BENCH_PLATFORM_H
#define TULMEX_BENCH_BENCH_PLATFORM_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bench {

void InstallBenchPlatform(uint32_t wait_divisor);

// The moment a recorded thread began a wait.
struct PassSample {
  uint64_t thread_cpu_ns;  // the thread's CPU clock
  uint64_t wall_ns;        // the steady clock
  uint32_t asked_ms;       // the wait asked for, before the divisor
};

// The waits of the recorded thread, one sample each: the samples k and k + 1 bound the wait k and
// the pass that follows it. One recorded thread at a time.
class PassLog {
 public:
  // Forgets the samples; keeps the first `capacity` of those to come.
  void Reset(size_t capacity);
  // Returns once `count` samples are in.
  void WaitFor(size_t count);
  size_t Count() const { return count_.load(); }
  // A sample below Count().
  const PassSample& At(size_t i) const { return samples_[i]; }
  // From the recorded thread, at the start of each wait.
  void Record(uint32_t asked_ms);

 private:
  std::vector<PassSample> samples_;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

PassLog& Passes();

// Records the calling thread's waits from now on (for a thread that the library did not start).
void RecordThisThread();

uint64_t ThreadCpuNs();
uint64_t ProcessCpuNs();
uint64_t WallNs();

}  // namespace bench

#endif  // TULMEX_BENCH_BENCH_PLATFORM_H
