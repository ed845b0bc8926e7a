#ifndef TULMEX_ARBITRATION_ARBITRATION_LOCK_H
#define TULMEX_ARBITRATION_ARBITRATION_LOCK_H

#include <atomic>

#include "core/shared_state.h"
#include "platform/platform.h"

namespace tmx {

// Holds the machine-wide arbitration lock for the life of an arbitration call, so that the steps
// of one call (refresh from the driver, tests, updates) are not interleaved with another
// process's. A call that waits for a poll cycle lets the lock go while it waits.
class ArbitrationLock {
 public:
  ArbitrationLock() : turn_(Shared().m_arbitrationturn), held_(Sys().LockArbitration() != 0) {
    if (held_) Enter();
  }
  ~ArbitrationLock() {
    if (!held_) return;
    Leave();
    Sys().UnlockArbitration();
  }
  ArbitrationLock(const ArbitrationLock&) = delete;
  ArbitrationLock& operator=(const ArbitrationLock&) = delete;

  // False when the lock could not be had: the call then refuses rather than arbitrate without it.
  bool Held() const { return held_; }

  // Runs `wait` without the lock, and takes it again afterwards; false when it could not be taken
  // again (Held() is false from then on).
  template <typename Wait>
  bool Unlocked(Wait wait) {
    if (held_) {
      Leave();
      Sys().UnlockArbitration();
    }
    wait();
    held_ = Sys().LockArbitration() != 0;
    if (held_) Enter();
    return held_;
  }

  // Runs `read` on the shared record without the lock; true when it read the record as it stood
  // between two holders of the lock: no call held it, and none took it meanwhile. Where it returns
  // false, what `read` saw is not to be used. `read` only loads.
  template <typename Read>
  static bool ReadWhole(Read read) {
    const std::atomic<uint32_t>& turn = Shared().m_arbitrationturn;
    const uint32_t before = turn.load(std::memory_order_acquire);
    if ((before & 1) != 0) return false;
    read();
    std::atomic_thread_fence(std::memory_order_acquire);
    return turn.load(std::memory_order_relaxed) == before;
  }

 private:
  // The turn becomes odd, and differs from what any reader saw before, even when a holder that
  // died left it odd.
  void Enter() {
    const uint32_t now = turn_.load(std::memory_order_relaxed);
    turn_.store(now + ((now & 1) != 0 ? 2 : 1), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void Leave() {
    turn_.store(turn_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  std::atomic<uint32_t>& turn_;
  bool held_;
};

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_ARBITRATION_LOCK_H
