// Every setting of the device host's configuration file, once: its section, its name, how its
// value is written, what holds without it and what it does. The parser reads a setting through
// its entry, and the manual page tulmex-devhost.conf(5) lists the entries, so a setting cannot be
// read without being documented.
#ifndef TULMEX_HW_CONFIG_KEYS_H
#define TULMEX_HW_CONFIG_KEYS_H

#include <string>
#include <vector>

#include "hw/config.h"

namespace tmx::hw {

struct ConfigKey {
  enum Section { kHost, kDevice } section;
  const char* name;
  const char* values;    // how the value is written
  const char* fallback;  // what holds when the setting is not given
  const char* meaning;
  // The entry's setter for its section (the other one is null); false for a bad value.
  bool (*set_host)(const std::string& value, HostConfig* config);
  bool (*set_device)(const std::string& value, DeviceQuirks* device);
};

const std::vector<ConfigKey>& ConfigKeys();

}  // namespace tmx::hw

#endif  // TULMEX_HW_CONFIG_KEYS_H
