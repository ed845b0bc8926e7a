#include "arbitration/poll_idle.h"

#include "core/shared_state.h"

namespace tmx {
namespace {

// Only the holder of the pass mark sets m_pollbusy, and it clears the flag before it lets the
// mark go. Whoever holds the mark and still sees the flag set therefore sees a flag whose pass
// ended with its thread.
bool ClearedStale() {
  if (!Sys().TryLockMark(kPassMark)) return false;
  Shared().m_pollbusy = 0;
  Sys().UnlockMark(kPassMark);
  return true;
}

}  // namespace

void WaitPollIdle(DWORD step) {
  while (Shared().m_pollbusy != 0) {
    if (ClearedStale()) return;
    Sys().Sleep(step);
  }
}

}  // namespace tmx
