// A status host: a client of tulmex.dll that runs the status monitor for a window of another
// process, as the product's status application does.
//
//   tulmex_status_host WINDOW STARTED STOP CHECK
//
// identifies the device (DeviceCheck of the test device, USB or parallel), registers WINDOW (a
// window handle in hexadecimal) as the alert window, starts the polling thread and sets the event
// named STARTED. Once the event named STOP is set it stops the thread. CHECK is what DeviceCheck
// is to return. Every outcome that differs is written to standard error; the exit code is 0 only
// when all were as expected.
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert_window.h"
#include "tulmex/tulmex.h"

namespace {

int g_failures = 0;

void Expect(const char* what, long got, long expected) {
  if (got == expected) return;
  std::fprintf(stderr, "status_host[%lu] %s: got %ld, expected %ld\n", GetCurrentProcessId(), what,
               got, expected);
  ++g_failures;
}

// The threads of this process.
int OwnThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int threads = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
  CloseHandle(snapshot);
  return threads;
}

// True once this process runs no more threads than `before`, as before the polling thread was
// started: the thread ends as stopThread returns. Waits up to 2 s for a thread that is on its way
// out.
bool PollingThreadGone(int before) {
  const DWORD start = GetTickCount();
  for (;;) {
    const int now = OwnThreads();
    if (now >= 0 && now <= before) return true;
    if (GetTickCount() - start >= 2000) return false;
    Sleep(10);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tulmex_status_host WINDOW STARTED STOP CHECK\n");
    return 2;
  }
  const HWND window = wintest::WindowFromArgument(argv[1]);
  HANDLE started = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
  if (started == nullptr || stop == nullptr) {
    std::fprintf(stderr, "status_host: events %s and %s not found\n", argv[2], argv[3]);
    return 2;
  }

  Expect("DeviceCheck", DeviceCheck("MDL:TX-300", 0x7A11, 0x0300, 0),
         std::strtol(argv[4], nullptr, 10));
  Expect("registerAlet (the owner before)", registerAlet(window), OWNER_NONE);
  const int threads = OwnThreads();
  Expect("startThread", startThread(), 1);
  SetEvent(started);

  Expect("stop event", WaitForSingleObject(stop, 60000) == WAIT_OBJECT_0 ? 1 : 0, 1);
  Expect("stopThread", stopThread(), 0);
  Expect("no polling thread left", PollingThreadGone(threads) ? 1 : 0, 1);
  unregisterAlet(window);
  return g_failures == 0 ? 0 : 1;
}
