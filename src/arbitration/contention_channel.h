// The exchange with the port contention driver, which keeps the port owner by name for Vista
// and for 32-bit processes on 64-bit Windows.
#ifndef TULMEX_ARBITRATION_CONTENTION_CHANNEL_H
#define TULMEX_ARBITRATION_CONTENTION_CHANNEL_H

#include <cstddef>
#include <cstdint>

#include "core/os_class.h"
#include "tulmex/tulmex.h"

namespace tmx {

constexpr uint32_t IOCTL_PORT_OWNER = 0x9C402408;

// Requests and replies live in 10-byte buffers. A reply may fill all ten with no NUL, so it is
// handed on with one more byte that always holds a terminator.
constexpr size_t kOwnerNameSize = 10;
struct OwnerName {
  char text[kOwnerNameSize + 1];
};

// True when the driver keeps the owner: a 32-bit process on 64-bit Windows, or else Vista and
// later. Both answers are kept for the life of the process (core/os_class.h), and read inline:
// every arbitration call asks.
inline bool PortDriverInUse() { return Is64BitAnswer() != 0 || GetOsRelease() == OSREL_VISTA; }

// Sends "AA"; true with the current owner's name in *reply, false when the exchange failed (the
// reply is then not to be used).
bool QueryPortOwner(OwnerName* reply);
// Records an owner name ("NOT" or one of the nine); the outcome is ignored.
void SetPortOwner(const char* name);

// The code of a reply text: one of the nine names compared whole and case-sensitively, else 0.
uint8_t OwnerCodeFromName(const char* text);
// The name to send for a code: the nine names, "PRINT" for 1, "SCAN" for 2, "NOT" for the rest.
const char* OwnerNameFromCode(uint8_t code);

// A print code, the alias 1 or OWNER_PRINT: the one owner that may hold the port several times.
inline bool IsPrintOwner(uint8_t code) { return code == OWNER_PRINT_ALIAS || code == OWNER_PRINT; }

}  // namespace tmx

#endif  // TULMEX_ARBITRATION_CONTENTION_CHANNEL_H
