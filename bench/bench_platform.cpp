#include "bench/bench_platform.h"

#include <strings.h>

#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "tulmex/tulmex.h"

namespace bench {
namespace {

using tmx::DWORD;

tmx::PlatformCalls g_calls;
uint32_t g_divisor = 1;
void (*g_entry)() = nullptr;  // the thread that StartThread starts next
thread_local bool t_recorded = false;

// The library's own module, as the polling thread loads it: an address of this program.
char g_self_anchor;
tmx::HMODULE const kSelf = &g_self_anchor;

const tmx::PlatformCalls& Posix() { return *tmx::PlatformDefault(); }

DWORD Shortened(DWORD milliseconds) {
  return milliseconds == tmx::INFINITE || g_divisor <= 1 ? milliseconds : milliseconds / g_divisor;
}

DWORD BenchWait(tmx::HANDLE handle, DWORD milliseconds) {
  if (t_recorded) Passes().Record(milliseconds);
  return Posix().WaitForSingleObject(handle, Shortened(milliseconds));
}

void BenchSleep(DWORD milliseconds) { Posix().Sleep(Shortened(milliseconds)); }

void RecordedEntry() {
  t_recorded = true;
  g_entry();
}

tmx::BOOL BenchStartThread(void (*entry)()) {
  g_entry = entry;
  return Posix().StartThread(entry != nullptr ? &RecordedEntry : nullptr);
}

tmx::HMODULE BenchLoadLibraryA(const char* name) {
  if (name != nullptr && strcasecmp(name, "tulmex.dll") == 0) return kSelf;
  return Posix().LoadLibraryA(name);
}

tmx::BOOL BenchFreeLibrary(tmx::HMODULE module) {
  return module == kSelf ? 1 : Posix().FreeLibrary(module);
}

tmx::FARPROC BenchGetProcAddress(tmx::HMODULE module, const char* name) {
  if (module != kSelf) return Posix().GetProcAddress(module, name);
  if (name != nullptr && std::strcmp(name, "PortTest") == 0)
    return reinterpret_cast<tmx::FARPROC>(&PortTest);
  Posix().SetLastError(tmx::ERROR_PROC_NOT_FOUND);
  return nullptr;
}

void BenchFreeLibraryAndExitThread(tmx::HMODULE module, DWORD exit_code) {
  if (module != kSelf) Posix().FreeLibraryAndExitThread(module, exit_code);
}

uint64_t Ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

void InstallBenchPlatform(uint32_t wait_divisor) {
  g_divisor = wait_divisor;
  g_calls = Posix();
  g_calls.WaitForSingleObject = BenchWait;
  g_calls.Sleep = BenchSleep;
  g_calls.StartThread = BenchStartThread;
  g_calls.LoadLibraryA = BenchLoadLibraryA;
  g_calls.FreeLibrary = BenchFreeLibrary;
  g_calls.GetProcAddress = BenchGetProcAddress;
  g_calls.FreeLibraryAndExitThread = BenchFreeLibraryAndExitThread;
  tmx::PlatformInstall(&g_calls);
}

void PassLog::Reset(size_t capacity) {
  samples_.assign(capacity, PassSample{});
  count_.store(0);
  target_.store(0);
}

void PassLog::WaitFor(size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  target_.store(count);
  cv_.wait(lock, [&] { return Count() >= count; });
}

void PassLog::Record(uint32_t asked_ms) {
  const size_t k = count_.load();
  if (k >= samples_.size()) return;
  samples_[k] = {ThreadCpuNs(), WallNs(), asked_ms};
  // Sequentially consistent, as the waiter's store of its target and load of the count: one of
  // the two sides sees the other's store.
  count_.store(k + 1);
  if (k + 1 == target_.load()) {
    // Under the lock, so that the waiter cannot miss it between its test and its wait.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
}

PassLog& Passes() {
  static auto* const log = new PassLog;  // the polling thread may outlive static objects
  return *log;
}

void RecordThisThread() { t_recorded = true; }

uint64_t ThreadCpuNs() { return Ns(CLOCK_THREAD_CPUTIME_ID); }
uint64_t ProcessCpuNs() { return Ns(CLOCK_PROCESS_CPUTIME_ID); }
uint64_t WallNs() { return Ns(CLOCK_MONOTONIC); }

}  // namespace bench
