#ifndef TULMEX_ARBITRATION_ARBITRATION_LOCK_H
#define TULMEX_ARBITRATION_ARBITRATION_LOCK_H

#include "platform/platform.h"

namespace tmx {

// Holds the machine-wide arbitration lock for the life of an arbitration call, so that the steps
// of one call (refresh from the driver, tests, updates) are not interleaved with another
// process's. A call that waits for a poll cycle lets the lock go while it waits.
class ArbitrationLock {
 public:
  ArbitrationLock() { Sys().LockArbitration(); }
  ~ArbitrationLock() { Sys().UnlockArbitration(); }
  ArbitrationLock(const ArbitrationLock&) = delete;
  ArbitrationLock& operator=(const ArbitrationLock&) = delete;

  // Runs `wait` without the lock, and takes it again afterwards.
  template <typename Wait>
  void Unlocked(Wait wait) {
    Sys().UnlockArbitration();
    wait();
    Sys().LockArbitration();
  }
};

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_ARBITRATION_LOCK_H
