// The device host's configuration file: host settings and the quirks of particular devices.
//
//   # comment (also ';'); blank lines are skipped; names are lower case
//   [host]
//   NAME = VALUE                 a host setting
//   [device 7a11:0300]           vendor:product, hexadecimal
//   NAME = VALUE                 a setting of this device
//
// The settings of each section, their values and defaults are listed in hw/config_keys.h.
// Parsing is a pure function; the caller reads the file.
#ifndef TULMEX_HW_CONFIG_H
#define TULMEX_HW_CONFIG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devhost/host_limits.h"

namespace tmx::hw {

// How the control path asks a device for its 8 status bytes.
struct StatusRequest {
  enum Kind { kBulk, kClass, kVendor } kind = kBulk;
  uint8_t request = 0;  // bRequest of a class or vendor control IN request
};

struct DeviceQuirks {
  uint16_t vendor_id = 0, product_id = 0;
  std::optional<int> printer_interface, scanner_interface;
  StatusRequest status;
  std::optional<bool> keep_usblp;
};

struct HostConfig {
  std::string parport = "/dev/parport0";
  bool keep_usblp = false;
  uint32_t transfer_timeout_ms = 5000;
  uint32_t status_timeout_ms = 500;
  uint32_t claim_timeout_ms = 2000;
  size_t max_connections = devhost::HostLimits{}.connections;
  // How long the host serves with no client connected and no port owner before it leaves; 0:
  // it never leaves so (the default).
  uint32_t idle_timeout_ms = 0;
  std::vector<DeviceQuirks> devices;

  // The quirks of a device; defaults for one not named.
  DeviceQuirks QuirksOf(uint16_t vendor_id, uint16_t product_id) const;
  bool KeepUsblp(const DeviceQuirks& quirks) const {
    return quirks.keep_usblp.value_or(keep_usblp);
  }
};

// Reads a configuration text. False with *error ("line N: what is wrong") on the first line that
// is not understood: an unknown section or name, a bad value, a device or a setting of one
// section given twice, a NUL character, an over-long line.
bool ParseConfig(const std::string& text, HostConfig* config, std::string* error);

}  // namespace tmx::hw

#endif  // TULMEX_HW_CONFIG_H
