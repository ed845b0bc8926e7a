// The board of the port stress: a small record in a file that the test makes and every client
// process maps, outside the library, on which the processes count who holds the port.
#ifndef TULMEX_TESTS_SUPPORT_STRESS_BOARD_H
#define TULMEX_TESTS_SUPPORT_STRESS_BOARD_H

#include <atomic>
#include <cstdint>

namespace systest {

// A holder adds 1 when it is a print owner, kNonPrintHolder otherwise.
constexpr uint32_t kNonPrintHolder = 1u << 16;

struct StressBoard {
  std::atomic<uint32_t> holders;
  std::atomic<uint32_t> double_grants;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the board is shared by processes");

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_STRESS_BOARD_H
