/*
 * Talks to the USB driver of the tests from user mode. Each exchange opens the driver's path,
 * sends one control request and closes the handle again, so settings, fed replies and records pass
 * between test and driver without a handle held between calls. The other helpers build the
 * patterns and status answers that are sent or compared, and copy a record's fixed arrays into
 * vectors.
 */
#include "usb_driver_client.h"

#include <cstring>

#include "varnod.h"

namespace wintest {
namespace {

// False both when the path cannot be opened and when the driver fails the request; in the first
// case *returned is left as it was, so callers set it to 0 beforehand.
bool Request(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
             DWORD* returned = nullptr) {
  HANDLE device = CreateFileA(USB_DRIVER_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  const BOOL ok =
      DeviceIoControl(device, code, const_cast<void*>(in), in_size, out, out_size, &got, nullptr);
  CloseHandle(device);
  if (returned != nullptr) *returned = got;
  return ok != 0;
}

// A count above USB_TEST_SIZES yields just the first USB_TEST_SIZES entries, which keeps the copy
// inside the record's array.
std::vector<unsigned long> Sizes(const unsigned long* sizes, unsigned long count) {
  return std::vector<unsigned long>(sizes,
                                    sizes + (count < USB_TEST_SIZES ? count : USB_TEST_SIZES));
}

}  // namespace

std::string BuiltUsbDriver() {
  char buffer[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA("TULMEX_WINE_USB_DRIVER", buffer, sizeof buffer);
  // An unset variable gives length 0 and a value too long for the buffer gives the size needed, so
  // both end as an empty path.
  std::string path(buffer, length < sizeof buffer ? length : 0);
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

bool StartUsbDriver() { return RunDriverService(kUsbService, BuiltUsbDriver()); }

std::string UsbDescription(uint16_t vendor_id, uint16_t product_id, const char* match) {
  char ids[16];
  wsprintfA(ids, "%04X:%04X:", vendor_id, product_id);
  return ids + std::string(match) + "=" + USB_DRIVER_PATH;
}

bool ResetUsbDevice() { return Request(IOCTL_USB_TEST_RESET, nullptr, 0, nullptr, 0); }

bool SetUsbDevice(const UsbTestSettings& settings) {
  return Request(IOCTL_USB_TEST_SET, &settings, sizeof settings, nullptr, 0);
}

bool FeedUsbReply(const std::vector<uint8_t>& bytes) {
  return Request(IOCTL_USB_TEST_FEED, bytes.data(), bytes.size(), nullptr, 0);
}

bool ReadUsbRecord(UsbTestRecord* record) {
  *record = UsbTestRecord{};
  DWORD returned = 0;
  return Request(IOCTL_USB_TEST_RECORD, nullptr, 0, record, sizeof *record, &returned) &&
         returned == sizeof *record;
}

// A failed request gives an empty vector, the same as when nothing was received.
std::vector<uint8_t> UsbReceived() {
  std::vector<uint8_t> bytes(USB_TEST_BYTES);
  unsigned long offset = 0;
  DWORD returned = 0;
  if (!Request(IOCTL_USB_TEST_RECEIVED, &offset, sizeof offset, bytes.data(), bytes.size(),
               &returned))
    returned = 0;
  bytes.resize(returned);
  return bytes;
}

bool AwaitUsbRecord(const std::function<bool(const UsbTestRecord&)>& done, DWORD milliseconds,
                    UsbTestRecord* record) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (ReadUsbRecord(record) && done(*record)) return true;
    // The unsigned difference stays right when the tick count wraps. The record is checked before
    // the time, so even a wait of 0 ms looks once.
    if (GetTickCount() - start >= milliseconds) return false;
    Sleep(5);
  }
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so with seed 3 byte 0 is 3 and byte
  // 256 is 4, and a misplaced 256-byte block shows.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

const std::vector<uint8_t>& StatusRequestBytes() {
  static const std::vector<uint8_t> bytes = {0x1B, 0x2A, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00};
  return bytes;
}

UsbTestSettings StatusAnswer(const std::vector<uint8_t>& reply, bool refused) {
  UsbTestSettings settings{};
  settings.status_refused = refused ? 1 : 0;
  const size_t length = reply.size() < USB_TEST_STATUS_MAX ? reply.size() : USB_TEST_STATUS_MAX;
  settings.status_length = static_cast<unsigned char>(length);
  if (length > 0) std::memcpy(settings.status, reply.data(), length);
  return settings;
}

std::vector<uint8_t> LastStatusRequest(const UsbTestRecord& record) {
  const size_t kept =
      record.status_request_length < USB_TEST_KEPT ? record.status_request_length : USB_TEST_KEPT;
  return std::vector<uint8_t>(record.status_request, record.status_request + kept);
}

std::vector<unsigned long> WriteSizes(const UsbTestRecord& record) {
  return Sizes(record.write_sizes, record.writes);
}

std::vector<unsigned long> ReadSizes(const UsbTestRecord& record) {
  return Sizes(record.read_sizes, record.reads);
}

}  // namespace wintest
