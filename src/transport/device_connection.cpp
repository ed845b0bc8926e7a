// The device connection. Not yet built: every call gives its failure result.
#include "platform/platform.h"
#include "tulmex/tulmex.h"

int32_t DeviceOpen(uint32_t /*kind*/, uint32_t /*pipes*/, uint32_t /*vendor_id*/,
                   uint32_t /*product_id*/, const char* /*match_text*/) {
  return 0;
}
int32_t DeviceRead(void* /*buffer*/, uint32_t /*size*/, uint32_t* /*bytes_read*/) {
  return static_cast<int32_t>(tmx::ERROR_CALL_NOT_IMPLEMENTED);
}
int32_t DeviceWrite(const void* /*buffer*/, uint32_t /*size*/, uint32_t* /*bytes_written*/) {
  return 0;
}
int32_t DeviceClose(uint32_t /*pipes*/) { return 0; }
int32_t SetDeviceTimeout(uint32_t /*milliseconds*/) { return 0; }
int32_t GetDeviceIoControl(uint32_t /*code*/, void* /*in*/, uint32_t /*in_size*/, void* /*out*/,
                           uint32_t /*out_size*/, uint32_t* /*bytes_returned*/) {
  return 0;
}
