// DeviceCheck keeps this process's identification parameters and tells whether the device can be
// reached over USB or the parallel port.
#include "core/shared_state.h"
#include "transport/device_id.h"
#include "transport/usb_channel.h"
#include "tulmex/tulmex.h"

int32_t DeviceCheck(const char* match_text, uint32_t vendor_id, uint32_t product_id,
                    uint32_t usb_only) {
  using namespace tmx;
  ProcessState& p = Proc();
  p.m_vid = static_cast<uint16_t>(vendor_id);
  p.m_pid = static_cast<uint16_t>(product_id);
  // Only the pointer is kept, so the caller's text must outlive every later use of m_matchid.
  p.m_matchid = match_text;
  p.m_usbonly = static_cast<int32_t>(usb_only);
  char path[kUsbPathSize];
  // USB is tried first; when it succeeds, the parallel port is not queried.
  if (ResolveUsbPath(path, sizeof path, vendor_id, product_id, match_text)) return 1;
  if (usb_only == 0 && MatchDeviceId(match_text)) return 1;
  return 0;
}
