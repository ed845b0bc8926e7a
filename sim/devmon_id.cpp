/*
 * Builds the device ID text with the printer's status bytes at its end, or refuses input that
 * would shift them. The checks come before the final write to *out, so a failed call leaves *out
 * as it was.
 */
#include "sim/devmon_id.h"

namespace tmx::sim {

bool DevmonDeviceId(const std::string& id, const std::string& status, std::string* out,
                    std::string* error) {
  if (status.empty()) {
    *out = id;
    return true;
  }
  if (status.size() < 4 || status.size() > 8) {
    *error = "DEVMON status: " + std::to_string(status.size()) + " bytes, 4 to 8 wanted";
    return false;
  }
  // Without a zero byte find gives npos, which is not below 4, so such a status passes.
  if (status.find('\0') < 4) {
    *error = "DEVMON status: a zero byte among bytes 0 to 3 would end the ID's text";
    return false;
  }
  if (status.size() > 4 && status[4] != '\0') {
    *error = "DEVMON status: byte 4 is the ID's terminating zero byte, so it must be 0";
    return false;
  }
  if (id.find('\0') != std::string::npos) {
    *error = "DEVMON status: the device ID holds a zero byte, its text would end before the field";
    return false;
  }
  std::string text = id;
  if (!text.empty() && text.back() != ';') text += ';';
  text += "DEVMON:";
  text += status.substr(0, 4);
  // An ID of 10 bytes without a closing ';' gives 10 + 1 + 7 + 4 = 22 bytes.
  if (text.size() > kDeviceIdBuffer - 4) {
    *error = "DEVMON status: the ID's text would be " + std::to_string(text.size()) +
             " bytes, at most 252 carry it";
    return false;
  }
  *out = text + '\0' + (status.size() > 4 ? status.substr(5) : std::string());
  return true;
}

}  // namespace tmx::sim
