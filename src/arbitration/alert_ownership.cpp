// Alert window registration and the light-weight ownership calls: they work on m_portex alone,
// without the print acquire count, the port contention driver or the owner aliases.
#include "arbitration/arbitration_lock.h"
#include "arbitration/poll_idle.h"
#include "arbitration/port_holders.h"
#include "core/debug_text.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "tulmex/tulmex.h"

using namespace tmx;

namespace {

// The owner a release leaves behind: the monitor's when an alert window is registered.
uint8_t FreeOwner() { return Shared().m_alertwnd != nullptr ? OWNER_MONITOR : OWNER_NONE; }

}  // namespace

uint8_t registerAlet(TulmexWindow window) {
  MonitorShared& s = Shared();
  ArbitrationLock lock;
  DebugFormat("registerAlet handle = %x\n", {window});
  if (!lock.Held()) return s.m_portex;  // not registered
  const uint8_t previous = s.m_portex;
  s.m_alertwnd = window;
  if (previous == OWNER_NONE) s.m_portex = OWNER_MONITOR;
  return previous;
}

void unregisterAlet(TulmexWindow window) {
  MonitorShared& s = Shared();
  ArbitrationLock lock;
  if (!lock.Held()) return;
  HWND registered = window;
  s.m_alertwnd.compare_exchange_strong(registered, nullptr);
  // Stops polling whether or not the handle was the registered one.
  if (s.m_portex == OWNER_MONITOR) {
    s.m_portex = OWNER_NONE;
    lock.Unlocked([] { WaitPollIdle(); });
  }
}

TulmexWindow GetRegisterAlet() { return Shared().m_alertwnd; }

void PortAcquire16(const uint8_t* owner, int32_t* result) {
  MonitorShared& s = Shared();
  ArbitrationLock lock;
  DebugText("[Device Monitor] PortAcquire16 call\n");
  // Without the shared record this process cannot see who holds the port: it is never granted.
  if (owner == nullptr || result == nullptr || !RecordShared() || !lock.Held()) {
    if (result != nullptr) *result = 0;
    DebugText("[Device Monitor] PortAcquire16 False\n");
    return;
  }
  const uint8_t code = *owner;
  bool granted = true;
  if (s.m_portex == OWNER_MONITOR) {
    s.m_portex = OWNER_NONE;
    if (s.m_pollbusy != 0) {
      // A cycle was running: whoever changed the owner during it wins.
      const bool relocked = lock.Unlocked([] { WaitPollIdle(); });
      const uint8_t now = s.m_portex;
      granted = relocked && (now == OWNER_NONE || now == code);
    }
  } else {
    const uint8_t now = s.m_portex;
    granted = now == OWNER_NONE || now == code;
  }
  if (!granted) {
    *result = 0;
    DebugText("[Device Monitor] PortAcquire16 False\n");
    return;
  }
  const bool was_free = s.m_portex == OWNER_NONE && s.m_aquirecount <= 0;
  s.m_portex = code;
  NotePortGranted(code, kHolderLightWeight, was_free);
  *result = 1;
  DebugText("[Device Monitor] PortAcquire16 True\n");
}

void PortRelease16(const uint8_t* owner, int32_t* result) {
  MonitorShared& s = Shared();
  ArbitrationLock lock;
  if (owner == nullptr || result == nullptr || !lock.Held() || s.m_portex != *owner) {
    if (result != nullptr) *result = 0;
    DebugText("[Device Monitor] PortRelease16 False\n");
    return;
  }
  s.m_portex = FreeOwner();
  NotePortReleased(*owner, s.m_aquirecount <= 0);
  *result = 1;
  DebugText("[Device Monitor] PortRelease16 True\n");
}

int32_t GetInterface() {
  MonitorShared& s = Shared();
  ArbitrationLock lock;
  if (!lock.Held()) return s.m_connmode;
  if (s.m_osclass == 0) s.m_osclass = GetOsClass();
  bool restore = false;
  if (s.m_portex == OWNER_MONITOR) {
    s.m_portex = OWNER_IFQUERY;
    if (s.m_pollbusy == 0) {
      restore = true;
    } else {
      if (!lock.Unlocked([] { WaitPollIdle(); })) {
        // Without the lock, only the owner this call put in place is given back.
        uint8_t mine = OWNER_IFQUERY;
        s.m_portex.compare_exchange_strong(mine, FreeOwner());
        return s.m_connmode;
      }
      restore = s.m_portex == OWNER_IFQUERY;
    }
  } else {
    // 0x11 left by another GetInterface still waiting is restored; a client's code is freed.
    restore = s.m_portex == OWNER_IFQUERY;
  }
  s.m_portex = restore ? FreeOwner() : static_cast<uint8_t>(OWNER_NONE);
  return s.m_connmode;
}
