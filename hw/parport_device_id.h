// The IEEE 1284 device ID as the parallel port reads it in nibble mode: first the two-byte length
// field (counting itself), then as many bytes as it announces. The length is checked before any
// more is read, and again against what arrived, so that a device that gets it wrong gives a
// failure rather than a read past the buffer or one that never ends.
#ifndef TULMEX_HW_PARPORT_DEVICE_ID_H
#define TULMEX_HW_PARPORT_DEVICE_ID_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tmx::hw {

// The length that a device ID's length field announces: read big-endian as the standard has it,
// or little-endian when only that reading lies between 2 and kMaxDeviceIdReply (a quirk some
// devices have). 0 when neither does: the ID cannot be read.
size_t ParallelIdLength(uint8_t first, uint8_t second);

// The text of a whole device ID read: `got` bytes from the length field on. False when the
// length field is unusable or announces more than arrived; the text is empty then. The text is
// every byte after the field up to the length, zero bytes included: the ID as the simulator
// gives it, in which the library finds a match text behind a zero byte too.
bool ParallelIdText(const uint8_t* reply, size_t got, std::string* text);

}  // namespace tmx::hw

#endif  // TULMEX_HW_PARPORT_DEVICE_ID_H
