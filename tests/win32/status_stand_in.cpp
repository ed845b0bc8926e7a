#include "status_stand_in.h"

#include <cstring>

namespace wintest {
namespace {

bool Request(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size) {
  HANDLE device = CreateFileA(USB_STAND_IN_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, code, in, in_size, out, out_size, &returned, nullptr);
  CloseHandle(device);
  // A short result counts as failure too; a set passes size 0 and must get 0 bytes back.
  return ok != 0 && returned == out_size;
}

}  // namespace

const std::vector<uint8_t>& StatusRequestBytes() {
  static const std::vector<uint8_t> bytes = {0x1B, 0x2A, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00};
  return bytes;
}

bool SetStatusAnswer(const std::vector<uint8_t>& reply, bool refused) {
  // Checked before the length is narrowed to one byte and the bytes are copied.
  if (reply.size() > USB_STAND_IN_REPLY_MAX) return false;
  UsbStandInAnswer answer{};
  answer.refused = refused ? 1 : 0;
  answer.length = static_cast<unsigned char>(reply.size());
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!reply.empty()) std::memcpy(answer.reply, reply.data(), reply.size());
  return Request(IOCTL_USB_STAND_IN_SET, &answer, sizeof answer, nullptr, 0);
}

bool ReadStatusRecord(UsbStandInRecord* record) {
  *record = UsbStandInRecord{};
  return Request(IOCTL_USB_STAND_IN_GET, nullptr, 0, record, sizeof *record);
}

std::vector<uint8_t> LastRequest(const UsbStandInRecord& record) {
  const size_t kept = record.request_length < USB_STAND_IN_REQUEST_KEPT ? record.request_length
                                                                        : USB_STAND_IN_REQUEST_KEPT;
  return std::vector<uint8_t>(record.request, record.request + kept);
}

// Reads at least once, even with a limit of 0, and retries failed reads until time is up. With
// queries 4, a count of 5 ends the wait.
bool AwaitQueryAfter(unsigned long queries, DWORD milliseconds, UsbStandInRecord* record) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (ReadStatusRecord(record) && record->queries > queries) return true;
    // The unsigned difference stays right when the tick count wraps to 0.
    if (GetTickCount() - start >= milliseconds) return false;
    Sleep(5);
  }
}

}  // namespace wintest
