// The IEEE 1284 device ID as a device answers it: a two-byte length field (counting itself) and
// the text. USB printers answer it to GET_DEVICE_ID, parallel ports to a nibble-mode read.
#ifndef TULMEX_HW_DEVICE_ID_H
#define TULMEX_HW_DEVICE_ID_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tmx::hw {

// The longest answer taken, length field included.
constexpr size_t kMaxDeviceIdReply = 1023;

// The text of a device ID answer of `got` bytes. The length field is read big-endian as the
// standard has it; some devices send it little-endian, so that reading is taken when the
// big-endian value cannot be the length of what came (below 2 or past the answer). An answer
// that stops before the length it announces (up to kMaxDeviceIdReply) gives what came. The text
// ends at the length or at the first zero byte. False for an answer with no usable length: the
// text is left empty, and *why (when given) says what the length field holds.
bool DeviceIdText(const uint8_t* reply, size_t got, std::string* text, std::string* why = nullptr);

// The model a device ID names: its MODEL or MDL value ("" when it names none).
std::string ModelOf(const std::string& device_id);

// Whether the device ID holds the match text: byte for byte, case-sensitive, anywhere in it, as
// the library looks for it in a parallel identification. An empty match text matches every ID.
bool MatchesDeviceId(const std::string& device_id, const std::string& match);

}  // namespace tmx::hw

#endif  // TULMEX_HW_DEVICE_ID_H
