// LockArbitration and UnlockArbitration: the lock in the shared record that every process's
// arbitration calls take, with the requests to the device host that a thread makes while it holds
// it bounded; and PrepareDeviceRequests, which makes the connection to the host before the lock is
// taken by a call that will use it, so that a host that cannot serve keeps no other process
// waiting for the lock.
#include "platform/posix/devhost_link.h"
#include "platform/posix/posix.h"
#include "platform/posix/record_locks.h"

namespace tmx::posix {

BOOL LockArbitration() {
  BeginArbitrationRequests();
  if (TakeArbitrationLock()) return 1;
  EndArbitrationRequests();
  return 0;
}

void UnlockArbitration() {
  GiveArbitrationLock();
  EndArbitrationRequests();
}

void PrepareDeviceRequests() { ReachHost(); }

}  // namespace tmx::posix
