#include "hw/device_id.h"

#include <algorithm>

namespace tmx::hw {

bool DeviceIdText(const uint8_t* reply, size_t got, std::string* text, std::string* why) {
  text->clear();
  if (reply == nullptr || got < 2) {
    if (why != nullptr) *why = "an answer of " + std::to_string(got) + " bytes has no length field";
    return false;
  }
  got = std::min(got, kMaxDeviceIdReply);
  const size_t big = (size_t{reply[0]} << 8) | reply[1];
  const size_t little = (size_t{reply[1]} << 8) | reply[0];
  const auto fits = [got](size_t length) { return length >= 2 && length <= got; };
  size_t length = 0;
  if (fits(big)) {
    length = big;
  } else if (fits(little)) {
    length = little;
  } else if (big >= 2 && big <= kMaxDeviceIdReply) {
    length = got;  // cut short: what came is all there is
  } else {
    if (why != nullptr) {
      *why = "its length field says " + std::to_string(big) + " in an answer of " +
             std::to_string(got) + " bytes";
      *why += big < 2 ? ", too few to hold the field's own 2 bytes"
                      : ", more than the " + std::to_string(kMaxDeviceIdReply) +
                            " taken: an ID that does not end";
    }
    return false;
  }
  const auto* begin = reply + 2;
  const auto* end = std::find(begin, reply + length, uint8_t{0});
  text->assign(begin, end);
  return true;
}

std::string ModelOf(const std::string& device_id) {
  // Keys are matched whole: at the start or after a ';', as "MDL:" in "CMDL:..." is not one.
  for (const char* key : {"MODEL:", "MDL:"}) {
    const std::string k = key;
    for (size_t at = device_id.find(k); at != std::string::npos; at = device_id.find(k, at + 1)) {
      if (at != 0 && device_id[at - 1] != ';') continue;
      const size_t begin = at + k.size();
      return device_id.substr(begin, device_id.find(';', begin) - begin);
    }
  }
  return std::string();
}

bool MatchesDeviceId(const std::string& device_id, const std::string& match) {
  return device_id.find(match) != std::string::npos;
}

}  // namespace tmx::hw
