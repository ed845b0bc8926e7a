// Threads, marks and window posts of the test host. Threads are real, so that a test can run the
// library's polling thread against its own; their waits and sleeps run on the virtual clock.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/testhost/host_state.h"

namespace tmx::testhost {

BOOL StartThread(void (*entry)()) {
  if (Enter(call::StartThread, {})) return 0;
  Host& h = H();
  {
    std::lock_guard<std::mutex> lock(h.mu);
    ++h.running_threads;
  }
  std::thread([entry] {
    entry();
    Host& host = H();
    {
      std::lock_guard<std::mutex> lock(host.mu);
      --host.running_threads;
    }
    host.threads_ended.notify_all();
  }).detach();
  return 1;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exit_code) {
  Enter(call::FreeLibraryAndExitThread, {Ptr(module), Num(exit_code)});
  FreeLibrary(module);
}

namespace {

void MarkFault(const char* what, DWORD mark) {
  std::fprintf(stderr, "test host: mark %u %s\n", static_cast<unsigned>(mark), what);
  std::abort();
}

}  // namespace

BOOL TryLockMark(DWORD mark) {
  if (Enter(call::TryLockMark, {Num(mark)})) return 0;
  if (mark >= kMarkCount) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  std::thread::id& holder = h.marks[mark];
  if (holder == std::this_thread::get_id()) MarkFault("taken twice by one thread", mark);
  if (holder != std::thread::id()) {
    t_last_error = ERROR_SHARING_VIOLATION;
    return 0;
  }
  holder = std::this_thread::get_id();
  return 1;
}

void UnlockMark(DWORD mark) {
  Enter(call::UnlockMark, {Num(mark)});
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  if (mark >= kMarkCount || h.marks[mark] != std::this_thread::get_id())
    MarkFault("let go by a thread that does not hold it", mark);
  h.marks[mark] = std::thread::id();
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (Enter(call::PostMessageA, {Ptr(window), Num(message), Num(wparam), Num(lparam)})) return 0;
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  h.posts.push_back({window, message, wparam, lparam});
  return 1;
}

// ---- control interface ----

int RunningThreads() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().running_threads;
}

// The wait gives up the mutex, so ending threads can lower the count. It returns at once when none
// runs, and after a time-out it tells whether the count is 0 by then.
bool JoinThreads(int seconds) {
  Host& h = H();
  std::unique_lock<std::mutex> lock(h.mu);
  return h.threads_ended.wait_for(lock, std::chrono::seconds(seconds),
                                  [&] { return h.running_threads == 0; });
}

// A mark out of range reads as not held.
bool MarkHeld(DWORD mark) {
  std::lock_guard<std::mutex> lock(H().mu);
  return mark < kMarkCount && H().marks[mark] != std::thread::id();
}

std::vector<Post> Posts() {
  std::lock_guard<std::mutex> lock(H().mu);
  return H().posts;
}

}  // namespace tmx::testhost
