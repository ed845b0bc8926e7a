// An answer of the system kept for the rest of the process, for as long as the platform's answers
// stay the same (platform.h, SystemAnswersCount).
#ifndef TULMEX_CORE_KEPT_ANSWER_H
#define TULMEX_CORE_KEPT_ANSWER_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace tmx {

// One word holds the answer with the platform's count of answers it was had under (with a mark
// that it is there), so that threads read and write it whole, and an answer had before the
// platform's answers changed is not used. Read inline: the arbitration calls ask for these
// answers several times each, under the arbitration lock.
class KeptAnswer {
 public:
  bool Get(uint32_t* value) const {
    const uint64_t word = word_.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(word >> 32) != Mark(SystemAnswersCount())) return false;
    *value = static_cast<uint32_t>(word);
    return true;
  }
  // `count` is the platform's count read before the system was asked.
  void Put(uint32_t count, uint32_t value) {
    word_.store(uint64_t{Mark(count)} << 32 | value, std::memory_order_release);
  }

 private:
  static uint32_t Mark(uint32_t count) { return count | 0x80000000u; }
  std::atomic<uint64_t> word_{0};
};

}  // namespace tmx

#endif  // TULMEX_CORE_KEPT_ANSWER_H
