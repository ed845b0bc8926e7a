/*
 * Stateless translations of raw request values into port settings; an unknown value gives an empty
 * optional.
 */
#include "hw/parport_requests.h"

#include <limits>

namespace tmx::hw {

std::optional<PortMode> ModeOfRequest(uint8_t value) {
  if (value == 16) return PortMode::kEcp;
  if (value == 0) return PortMode::kNibble;
  return std::nullopt;
}

std::optional<bool> SoftwareOfMethod(uint8_t value) {
  if (value == 5) return false;
  if (value == 0) return true;
  return std::nullopt;
}

std::optional<bool> ReverseOfDirection(uint32_t value) {
  if (value == 0) return true;
  if (value == 1) return false;
  return std::nullopt;
}

uint32_t TransferTimeoutMs(const PortTimeouts& timeouts, bool read, uint32_t size,
                           uint32_t fallback_ms) {
  const uint64_t multiplier = timeouts.values[read ? 1 : 3];
  const uint64_t constant = timeouts.values[read ? 2 : 4];
  // Sums in 64 bits, where 32-bit operands cannot overflow: constant 1000, multiplier 2 and 500
  // bytes give 2000 ms.
  const uint64_t total = constant + multiplier * size;
  // A zero-byte transfer with a zero constant also lands here, whatever its multiplier.
  if (total == 0) return fallback_ms;
  constexpr uint64_t kMost = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(total < kMost ? total : kMost);
}

}  // namespace tmx::hw
