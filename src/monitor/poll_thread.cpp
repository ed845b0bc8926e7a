// The polling thread and the poll controls. Every flag lives in the shared record, so a call in
// one process acts on the polling threads of every process.
//
// Beyond the flags, a running thread holds one of the thread marks, and a pass holds the pass
// mark while it has m_pollbusy at 1 (arbitration/poll_idle.h). That lets any process tell a flag
// of a live thread from one left by a process that was killed, and it keeps two polling threads
// from running passes at the same time: a thread that finds another's pass running skips its own.
#include <atomic>
#include <cstdint>

#include "arbitration/arbitration_lock.h"
#include "arbitration/poll_idle.h"
#include "core/debug_text.h"
#include "core/driver_services.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "monitor/poll_cycle.h"
#include "platform/platform.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

// The library's own module. startThread loads it for the thread it starts, and the thread gives
// that load back as it ends, so the library stays in the process from before the thread runs
// any of its code until it has run the last: a client that calls stopThread and FreeLibrary while
// the thread has not yet begun does not unload the code the thread is about to run.
constexpr const char* kSelfModule = "tulmex.dll";
// Every load of the module gives the same handle, so one value serves every thread started.
std::atomic<HMODULE> g_self_load{nullptr};
constexpr DWORD kStopStep = 100;

using PortTestFn = int32_t(TULMEX_CALL*)();

// Whether a polling thread other than the one holding `own` runs. The caller holds the
// arbitration lock, so no two look at the marks at once. A mark is taken only for the look.
bool OtherThreadLive(DWORD own) {
  for (DWORD mark = kFirstThreadMark; mark < kFirstThreadMark + kThreadMarks; ++mark) {
    if (mark == own) continue;
    if (!Sys().TryLockMark(mark)) return true;
    Sys().UnlockMark(mark);
  }
  return false;
}

constexpr DWORD kNoMark = 0;

// A thread mark for the calling thread, and m_threadrun set; kNoMark when all are held.
DWORD Register() {
  ArbitrationLock lock;
  for (DWORD mark = kFirstThreadMark; mark < kFirstThreadMark + kThreadMarks; ++mark) {
    if (Sys().TryLockMark(mark)) {
      Shared().m_threadrun = 1;
      return mark;
    }
  }
  return kNoMark;
}

// The last polling thread to end clears m_threadrun; one that ends while another runs leaves it.
void Unregister(DWORD mark) {
  ArbitrationLock lock;
  Sys().UnlockMark(mark);
  if (!OtherThreadLive(kNoMark)) Shared().m_threadrun = 0;
}

// m_threadrun as it stands for the living: a 1 that no running thread holds is cleared.
bool ThreadRuns() {
  MonitorShared& s = Shared();
  if (s.m_threadrun == 0) return false;
  ArbitrationLock lock;
  if (OtherThreadLive(kNoMark)) return true;
  s.m_threadrun = 0;
  return false;
}

// One pass: the hand-shake flag up, a cycle when the port is the monitor's and polling is
// allowed, the flag down. Returns the stop request as read at the end of the pass.
bool Pass(bool timed_out, PortTestFn port_test) {
  MonitorShared& s = Shared();
  if (!Sys().TryLockMark(kPassMark)) return s.m_stopreq != 0;  // another thread's pass runs
  s.m_pollbusy = 1;
  // In SelfThread mode the arbitration is asked first; without its PortTest the thread polls
  // never.
  const bool cycle = timed_out && s.m_portex == OWNER_MONITOR && s.m_pollenable != 0 &&
                     (s.m_selfthread == 0 || (port_test != nullptr && port_test() != 0));
  if (cycle) PollOnce();
  const bool stop = s.m_stopreq != 0;
  s.m_pollbusy = 0;
  Sys().UnlockMark(kPassMark);
  return stop;
}

}  // namespace

void PollThreadMain() {
  HMODULE self = g_self_load.load();
  auto port_test = reinterpret_cast<PortTestFn>(Sys().GetProcAddress(self, "PortTest"));
  HANDLE wait = Sys().CreateEventA(nullptr, 0, 0, nullptr);
  if (wait != nullptr) Sys().ResetEvent(wait);
  const DWORD mark = Register();
  // A stop asked for after startThread cleared the request, while it installed the driver or
  // before this thread could register, found no thread to wait for: it is honoured here. The
  // request is read after m_threadrun is set, so a stopThread either sees the thread or its
  // request is seen by it.
  bool stop = mark == kNoMark || Shared().m_stopreq != 0;
  while (!stop) {
    const DWORD interval = Shared().m_pollinterval;
    bool timed_out = false;
    if (wait != nullptr) {
      timed_out = Sys().WaitForSingleObject(wait, interval) == WAIT_TIMEOUT;
    } else {
      // Without its wait object the thread runs no cycle; it still pauses between passes.
      Sys().Sleep(interval);
    }
    stop = Pass(timed_out, port_test);
  }
  if (mark != kNoMark) Unregister(mark);
  if (wait != nullptr) Sys().CloseHandle(wait);
  Sys().FreeLibraryAndExitThread(self, 0);
}

}  // namespace tmx

using namespace tmx;

int32_t startThread(void) {
  MonitorShared& s = Shared();
  if (ThreadRuns()) DebugText("[Device Monitor] Already Thread!!!!!!!!!!!!! \n");
  // The request is cleared before the driver install, not after it nor by the thread, so that a
  // stopThread made at any time from here on reaches the thread. startThread does not wait for
  // the thread: called under the loader lock, as from a module's entry point, it would wait for a
  // thread that cannot start until the lock is released.
  s.m_stopreq = 0;
  s.m_osclass = GetOsClass();
  InstallEcpDriver();
  // Without its own module the thread would have nothing to keep the library loaded: none starts.
  HMODULE self = Sys().LoadLibraryA(kSelfModule);
  if (self == nullptr) return 1;
  g_self_load.store(self);
  if (!Sys().StartThread(&PollThreadMain)) Sys().FreeLibrary(self);
  return 1;
}

int32_t stopThread(void) {
  MonitorShared& s = Shared();
  s.m_stopreq = 1;
  WaitPollIdle(kStopStep);
  while (ThreadRuns()) Sys().Sleep(kStopStep);
  return 0;
}

int32_t PollStart(void) {
  Shared().m_pollenable = 1;
  Shared().m_aquirecount = 0;
  return 0;
}

int32_t PollStop(void) {
  Shared().m_pollenable = 0;
  return 1;
}

void SelfThread(void) { Shared().m_selfthread = 1; }
