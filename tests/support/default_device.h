// The simulator's default device as the tests write it: the ids in the hexadecimal of the client
// commands, its match text, its device ID and the path of its USB driver. Made from the
// simulator's own definition, so that a test and the machine it runs on agree.
#ifndef TULMEX_TESTS_SUPPORT_DEFAULT_DEVICE_H
#define TULMEX_TESTS_SUPPORT_DEFAULT_DEVICE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/devsim/description.h"

namespace systest {

inline std::string HexId(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
  return text;
}

constexpr const char* kMatch = tmx::sim::kDefaultMatch;
constexpr const char* kDefaultDeviceId = tmx::sim::kDefaultDeviceId;
// "VID PID" as the client commands take them.
inline const std::string kDefaultIds =
    HexId(tmx::sim::kDefaultVendorId) + " " + HexId(tmx::sim::kDefaultProductId);
inline const std::string kUsbPath =
    tmx::sim::DefaultUsbPath(tmx::sim::kDefaultVendorId, tmx::sim::kDefaultProductId);

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_DEFAULT_DEVICE_H
