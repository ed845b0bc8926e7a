// The IEEE 1284 device ID as an emulated device sends it: a 2-byte length that counts itself,
// then the text. The framings besides the normal one play devices that get it wrong.
#pragma once

#include <cstddef>
#include <string>

namespace testbed {

enum class IdFraming {
  kBigEndian,     // the length most significant byte first, as the printer class defines it
  kLittleEndian,  // the length least significant byte first (a quirk some devices have)
  kEndless,       // the length field says 0xFFFF and the text repeats for as long as one reads
  kBadLength,     // the length field says 1, less than the field itself
};

// The reply to a device ID request of `room` bytes: at most `room` bytes of the framed text.
std::string FrameDeviceId(const std::string& text, IdFraming framing, size_t room);

}  // namespace testbed
