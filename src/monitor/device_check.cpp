// Device identification. Not yet built: the device is never found.
#include "tulmex/tulmex.h"

int32_t DeviceCheck(const char* /*match_text*/, uint32_t /*vendor_id*/, uint32_t /*product_id*/,
                    uint32_t /*usb_only*/) {
  return 0;
}
