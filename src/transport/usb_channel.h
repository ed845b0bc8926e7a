// The USB side of the device transport: the pipes of the product's USB driver, found through the
// resolver module, and the system's still-image devices.
#ifndef TULMEX_TRANSPORT_USB_CHANNEL_H
#define TULMEX_TRANSPORT_USB_CHANNEL_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/resolver_module.h"

namespace tmx {

constexpr uint32_t IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018;
constexpr size_t kUsbPathSize = 256;

enum class UsbPipe { kControl, kWrite, kRead };

// The driver path of the device into `path`; non-zero when found. The module is loaded for this
// resolution only. A null match text names no device: nothing is loaded and the answer is 0.
// A device not found leaves the code of the failing call beneath, else ERROR_FILE_NOT_FOUND.
int ResolveUsbPath(char* path, uint32_t size, uint32_t vendor_id, uint32_t product_id,
                   const char* match_text);
// Opens one pipe: the resolved path, with "\PIPE00" for the write pipe and "\PIPE01" for the read
// pipe. INVALID_HANDLE_VALUE when the path was not found, does not fit with its suffix (which
// leaves ERROR_FILE_NOT_FOUND), or the open failed.
HANDLE OpenUsbPipe(UsbPipe pipe, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   uint32_t vendor_id, uint32_t product_id, const char* match_text);
int CloseUsbPipe(HANDLE pipe);
// 1 when the still-image device reports these ids (0 and 0 match any device unasked).
int MatchUsbScanDevice(HANDLE device, uint32_t vendor_id, uint32_t product_id);
// One overlapped transfer, waited for m_iotimeout ms (plus 2000 ms and a cancel when it does not
// end in time). 1 only when the whole count moved. The read stores the bytes moved in *count,
// except when the transfer was cancelled or did not start.
int OverlappedRead(HANDLE file, void* buffer, DWORD size, DWORD* count);
int OverlappedWrite(HANDLE file, const void* buffer, DWORD size);
int SetIoTimeout(uint32_t milliseconds);

}  // namespace tmx

#endif  // TULMEX_TRANSPORT_USB_CHANNEL_H
