// One client process's part of the port stress: rounds of PortAcquire and PortRelease, each
// holder counting itself on the board (stress_board.h) that every process of the run maps.
#ifndef TULMEX_TESTS_SUPPORT_PORT_STRESS_H
#define TULMEX_TESTS_SUPPORT_PORT_STRESS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "core/shared_state.h"
#include "tests/support/stress_board.h"
#include "tulmex/tulmex.h"

namespace systest {

inline StressBoard* MapStressBoard(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, sizeof(StressBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<StressBoard*>(p);
}

// The holders' count after this process's grant or before its release breaks the rules when a
// non-print owner shares the port with anyone, or a print owner with a non-print one.
inline bool ForbiddenHolders(uint32_t holders, bool print) {
  const uint32_t others = holders >> 16;
  return print ? others != 0 : holders != kNonPrintHolder;
}

struct StressTally {
  long grants = 0, refusals = 0, refused_releases = 0, double_grants = 0;
  int32_t min_count = 0;   // the lowest m_aquirecount seen
  uint32_t max_print = 0;  // the most print holders seen at once
};

// `cycles` rounds of PortAcquire(code) and, when granted, PortRelease(code). The board's holder
// count is raised right after each grant and lowered right before each release, and checked at
// both points; m_aquirecount is read after every call. The double grants are added to the board.
inline StressTally StressPort(StressBoard* board, uint32_t code, long cycles,
                              const tmx::MonitorShared& record) {
  const bool print = code == 1 || code == 16;
  const uint32_t mine = print ? 1 : kNonPrintHolder;
  StressTally t;
  auto look_at_count = [&] {
    const int32_t count = record.m_aquirecount.load();
    if (count < t.min_count) t.min_count = count;
  };
  for (long i = 0; i < cycles; ++i) {
    if (PortAcquire(code) != 1) {
      ++t.refusals;
      look_at_count();
      continue;
    }
    ++t.grants;
    const uint32_t after = board->holders.fetch_add(mine) + mine;
    if (ForbiddenHolders(after, print)) ++t.double_grants;
    if (print && (after & 0xFFFF) > t.max_print) t.max_print = after & 0xFFFF;
    look_at_count();
    sched_yield();  // holds the port a moment: the others' acquires come while it is held
    if (ForbiddenHolders(board->holders.load(), print)) ++t.double_grants;
    board->holders.fetch_sub(mine);
    if (PortRelease(code) != 1) ++t.refused_releases;
    look_at_count();
  }
  board->double_grants.fetch_add(static_cast<uint32_t>(t.double_grants));
  return t;
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_PORT_STRESS_H
