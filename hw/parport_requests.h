// The requests that reach the parallel port at "LPT1" and "\\.\Quendal1", and what each value
// asks of the port: the ECP driver's mode, transfer method and direction, and the serial
// time-outs as the time a read or write may take. Pure functions; the port does the rest.
#ifndef TULMEX_HW_PARPORT_REQUESTS_H
#define TULMEX_HW_PARPORT_REQUESTS_H

#include <cstdint>
#include <optional>

namespace tmx::hw {

constexpr uint32_t kLptDeviceIdCode = 17;
constexpr uint32_t kEcpSetMode = 0x182004;
constexpr uint32_t kEcpSetDirection = 0x182008;
constexpr uint32_t kEcpSetMethod = 0x182014;
constexpr uint32_t kParQueryDeviceIdSize = 0x160010;
constexpr uint32_t kParQueryDeviceId = 0x16000C;
constexpr uint32_t kSerialGetTimeouts = 0x1B0020;
constexpr uint32_t kSerialSetTimeouts = 0x1B001C;

// How data moves: nibble mode reads from the device and compatibility mode writes to it, or ECP
// both ways with a direction.
enum class PortMode { kNibble, kEcp };

// The mode byte of the ECP driver's mode request: 16 ECP, 0 nibble; none for any other value.
std::optional<PortMode> ModeOfRequest(uint8_t value);

// The transfer method byte: 5 the port's ECP hardware, 0 ECP played on the lines in software.
// True for software, none for any other value.
std::optional<bool> SoftwareOfMethod(uint8_t value);

// The direction value (4 bytes, little-endian): 0 reverse (device to host), 1 forward. True for
// reverse, none for any other value.
std::optional<bool> ReverseOfDirection(uint32_t value);

// The five time-outs as a port keeps them (milliseconds): read interval, read multiplier, read
// constant, write multiplier, write constant.
struct PortTimeouts {
  uint32_t values[5] = {};
};

// The longest one read (or write) of `size` bytes may wait: the constant plus the multiplier for
// each byte. Both 0 mean "no limit" on the system the requests come from; here that takes
// `fallback_ms`, since no request may hold the port for ever.
uint32_t TransferTimeoutMs(const PortTimeouts& timeouts, bool read, uint32_t size,
                           uint32_t fallback_ms);

}  // namespace tmx::hw

#endif  // TULMEX_HW_PARPORT_REQUESTS_H
