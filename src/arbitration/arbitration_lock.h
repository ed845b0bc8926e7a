#ifndef TULMEX_ARBITRATION_ARBITRATION_LOCK_H
#define TULMEX_ARBITRATION_ARBITRATION_LOCK_H

#include "platform/platform.h"

namespace tmx {

// Holds the machine-wide arbitration lock for the life of an arbitration call, so that the steps
// of one call (refresh from the driver, tests, updates) are not interleaved with another
// process's. A call that waits for a poll cycle lets the lock go while it waits.
//
// A call that will make device requests under the lock says so (`device_requests`): the platform
// then makes ready what they need before each taking of the lock, so that nothing another process
// waits for is done under it. The others leave that out and pay nothing for it.
class ArbitrationLock {
 public:
  explicit ArbitrationLock(bool device_requests = false)
      : device_requests_(device_requests), held_(Take(device_requests)) {}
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
    held_ = Take(device_requests_);
    return held_;
  }

 private:
  static bool Take(bool device_requests) {
    if (device_requests) Sys().PrepareDeviceRequests();
    return Sys().LockArbitration() != 0;
  }

  bool device_requests_;
  bool held_;
};

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_ARBITRATION_LOCK_H
