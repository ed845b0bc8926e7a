/*
 * Turns a raw device ID answer into text, trying the length field in both byte orders against the
 * bytes that arrived, and tests such text for a match string.
 */
#include "hw/device_id.h"

#include <algorithm>

namespace tmx::hw {

bool DeviceIdText(const uint8_t* reply, size_t got, std::string* text) {
  text->clear();
  if (reply == nullptr || got < 2) return false;
  got = std::min(got, kMaxDeviceIdReply);
  const size_t big = (size_t{reply[0]} << 8) | reply[1];
  const size_t little = (size_t{reply[1]} << 8) | reply[0];
  const auto fits = [got](size_t length) { return length >= 2 && length <= got; };
  size_t length = 0;
  // With 64 bytes got, 28 00 reads as 10240 or 40, so 40 is taken; 01 00 reads as 256 or 1, so all
  // 64 are.
  if (fits(big)) {
    length = big;
  } else if (fits(little)) {
    length = little;
  } else if (big >= 2 && big <= kMaxDeviceIdReply) {
    length = got;  // cut short: what came is all there is
  } else {
    return false;
  }
  const auto* begin = reply + 2;
  const auto* end = std::find(begin, reply + length, uint8_t{0});
  text->assign(begin, end);
  return true;
}

bool MatchesDeviceId(const std::string& device_id, const std::string& match) {
  return device_id.find(match) != std::string::npos;
}

}  // namespace tmx::hw
