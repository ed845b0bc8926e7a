#include "device_id.h"

#include <algorithm>

namespace testbed {

namespace {

std::string Length(size_t value, bool big_endian) {
  const char high = static_cast<char>((value >> 8) & 0xFF), low = static_cast<char>(value & 0xFF);
  return big_endian ? std::string{high, low} : std::string{low, high};
}

}  // namespace

std::string FrameDeviceId(const std::string& text, IdFraming framing, size_t room) {
  // A text too long for the 16-bit field is cut, as a device with a fixed buffer would.
  const std::string body = text.substr(0, 0xFFFF - 2);
  std::string out;
  switch (framing) {
    case IdFraming::kBigEndian:
      out = Length(body.size() + 2, true) + body;
      break;
    case IdFraming::kLittleEndian:
      out = Length(body.size() + 2, false) + body;
      break;
    case IdFraming::kBadLength:
      out = Length(1, true) + body;
      break;
    case IdFraming::kEndless:
      out = Length(0xFFFF, true);
      if (body.empty()) return std::string(std::min<size_t>(room, 2), '\xFF');
      while (out.size() < room) out += body;
      break;
  }
  out.resize(std::min(out.size(), room));
  return out;
}

}  // namespace testbed
