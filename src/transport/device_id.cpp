// Device identification: the text rules and the parallel identification check, which records
// the connection mode and the "DEVMON:" status for the poll cycle.
#include "transport/device_id.h"

#include <cstring>

#include "core/debug_text.h"
#include "core/os_class.h"
#include "core/shared_state.h"
#include "transport/parallel_channel.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

int Mismatch(const uint8_t (&id)[kDeviceIdSize], const char* match_text) {
  Shared().m_connmode = CONN_NONE;
  // Its own buffer: the identification and the match text may be long; the text is cut to fit.
  char text[256];
  FormatText(text, sizeof text, "[Device Monitor] DeviceID : %s, Find : %s\n",
             {BoundedText{reinterpret_cast<const char*>(id), kDeviceIdSize}, match_text});
  DebugText(text);
  DebugText("<<DeviceID ERROR!!>> \n");
  return 0;
}

}  // namespace

int FindBytes(const uint8_t* window, const uint8_t* needle, size_t size, size_t n) {
  if (n == 0 || n >= size) return 0;
  for (size_t i = 0; i + n < size; ++i) {
    if (window[i] == needle[0] && std::memcmp(window + i, needle, n) == 0) return 1;
  }
  return 0;
}

bool DevmonStatus(const uint8_t (&id)[kDeviceIdSize], uint8_t (&status)[8]) {
  const void* nul = std::memchr(id, 0, kDeviceIdSize);
  if (nul == nullptr) return false;
  const size_t n = static_cast<const uint8_t*>(nul) - id;
  if (n < 4 || n > kDeviceIdSize - 4) return false;
  std::memcpy(status, id + n - 4, 8);
  return true;
}

int MatchDeviceId(const char* match_text) {
  uint8_t id[kDeviceIdSize] = {};
  ProcessState& p = Proc();
  if (p.m_usbonly != 0) return 0;
  if (match_text == nullptr) return Mismatch(id, match_text);
  const int32_t os_class = Shared().m_osclass;
  if (os_class != OSCLASS_WIN98 && os_class != OSCLASS_NT4 && os_class != OSCLASS_NT5PLUS)
    return Mismatch(id, match_text);
  uint32_t count = 0;
  if (!ReadParallelDeviceId(id, kDeviceIdSize, &count)) return Mismatch(id, match_text);
  if (!FindBytes(id, reinterpret_cast<const uint8_t*>(match_text), kDeviceIdSize,
                 std::strlen(match_text)))
    return Mismatch(id, match_text);
  Shared().m_connmode = CONN_PARALLEL;
  static const uint8_t kDevmon[] = {'D', 'E', 'V', 'M', 'O', 'N', ':'};
  if (!FindBytes(id, kDevmon, kDeviceIdSize, sizeof kDevmon)) {
    p.m_devmonvalid = 0;
    return 1;
  }
  uint8_t status[8];
  if (DevmonStatus(id, status)) {
    std::memcpy(p.m_devmonstatus, status, sizeof status);
    p.m_devmonvalid = 1;
  } else {
    p.m_devmonvalid = 0;
  }
  return 1;
}

}  // namespace tmx
