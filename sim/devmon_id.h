// The device ID of a printer that reports its status in a "DEVMON:" field, as the product's
// device sends it.
#ifndef TULMEX_SIM_DEVMON_ID_H
#define TULMEX_SIM_DEVMON_ID_H

#include <cstddef>
#include <string>

namespace tmx::sim {

// The buffer the library reads a device ID into.
constexpr size_t kDeviceIdBuffer = 256;

// `id` with `status` carried at its end: `id`, a ';' unless it ends with one, "DEVMON:", status
// bytes 0 to 3, the ID's terminating zero byte (status byte 4) and status bytes 5 to 7 behind
// it. The library takes the eight status bytes from the fourth-last byte of the text on (the text
// ending at the first zero byte), so the status must have 4 to 8 bytes, none of bytes 0 to 3
// zero and byte 4 zero; and the text must end by byte 252 of the 256-byte buffer. An empty status
// gives `id` as it is. False with *error when the status cannot be carried so.
bool DevmonDeviceId(const std::string& id, const std::string& status, std::string* out,
                    std::string* error);

}  // namespace tmx::sim

#endif  // TULMEX_SIM_DEVMON_ID_H
