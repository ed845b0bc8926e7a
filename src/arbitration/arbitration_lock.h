#ifndef TULMEX_ARBITRATION_ARBITRATION_LOCK_H
#define TULMEX_ARBITRATION_ARBITRATION_LOCK_H

#include "platform/platform.h"

namespace tmx {

// Holds the machine-wide arbitration lock for the life of an arbitration call, so that the steps
// of one call (refresh from the driver, tests, updates) are not interleaved with another
// process's. A call that waits for a poll cycle lets the lock go while it waits.
class ArbitrationLock {
 public:
  ArbitrationLock() : held_(Sys().LockArbitration() != 0) {}
  ~ArbitrationLock() {
    if (held_) Sys().UnlockArbitration();
  }
  ArbitrationLock(const ArbitrationLock&) = delete;
  ArbitrationLock& operator=(const ArbitrationLock&) = delete;

  // False when the lock could not be had: the call then refuses rather than arbitrate without it.
  bool Held() const { return held_; }

  // Runs `wait` without the lock, and takes it again afterwards; false when it could not be taken
  // again (Held() is false from then on).
  template <typename Wait>
  bool Unlocked(Wait wait) {
    if (held_) Sys().UnlockArbitration();
    wait();
    held_ = Sys().LockArbitration() != 0;
    return held_;
  }

 private:
  bool held_;
};

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_ARBITRATION_LOCK_H
