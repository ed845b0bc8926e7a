// The holders' board's layout: beside the shared record (whose layout it leaves alone), which
// processes hold the port, under which owner code and since when. Written by the arbitration
// calls (arbitration/port_holders.h) in the memory PortHolderBoard gives; read from outside by
// tools.
#ifndef TULMEX_CORE_PORT_HOLDER_BOARD_H
#define TULMEX_CORE_PORT_HOLDER_BOARD_H

#include <cstdint>

#include "platform/platform.h"

namespace tmx {

// How the port was taken, and so which release frees it.
enum HolderFamily : uint8_t {
  kHolderFull = 1,         // PortAcquire: freed by PortRelease
  kHolderLightWeight = 2,  // PortAcquire16: freed by PortRelease16
};

struct PortHolder {
  uint32_t pid;         // 0: a free slot
  uint8_t owner;        // the owner code granted (after the alias)
  uint8_t family;       // HolderFamily
  uint16_t acquires;    // grants to this process under this code not given back
  uint64_t start_time;  // PROCESS_IDENTITY::start_time of the process
  uint64_t since;       // FILETIME of its first grant
  char name[16];        // its program's name
};

constexpr uint32_t kPortHolderLayout = 1;
constexpr int kPortHolderSlots = 8;

struct PortHolderBoard {
  uint32_t layout;  // kPortHolderLayout once written; a board of another layout is not read
  uint32_t reserved;
  PortHolder holders[kPortHolderSlots];
};
static_assert(sizeof(PortHolderBoard) <= kPortHolderBoardSize, "the board fits its memory");

}  // namespace tmx

#endif  // TULMEX_CORE_PORT_HOLDER_BOARD_H
