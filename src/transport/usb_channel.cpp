#include "transport/usb_channel.h"

#include <cstring>

#include "core/shared_state.h"

namespace tmx {
namespace {

const char* SuffixOf(UsbPipe pipe) {
  switch (pipe) {
    case UsbPipe::kWrite:
      return "\\PIPE00";
    case UsbPipe::kRead:
      return "\\PIPE01";
    default:
      return "";
  }
}

// Starts one transfer and waits for its end. The record and the event are released only once
// the system is done with them: a transfer that is not seen to end is cancelled and awaited.
int Transfer(bool read, HANDLE file, void* buffer, DWORD size, DWORD* count) {
  HANDLE event = Sys().CreateEventA(nullptr, 1, 0, nullptr);
  if (event == nullptr) return 0;
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = event;
  DWORD moved = 0;
  const BOOL done = read ? Sys().ReadFile(file, buffer, size, &moved, &overlapped)
                         : Sys().WriteFile(file, buffer, size, &moved, &overlapped);
  int result = 0;
  if (done) {
    if (count != nullptr) *count = moved;
    result = moved == size ? 1 : 0;
  } else if (Sys().GetLastError() == ERROR_IO_PENDING) {
    const DWORD wait = Sys().WaitForSingleObject(event, Proc().m_iotimeout);
    if (wait == WAIT_OBJECT_0) {
      moved = 0;
      const BOOL ok = Sys().GetOverlappedResult(file, &overlapped, &moved, 1);
      if (count != nullptr) *count = moved;
      result = ok && moved == size ? 1 : 0;
    } else {
      if (wait == WAIT_TIMEOUT) Sys().Sleep(2000);
      Sys().CancelIo(file);
      // The await of the cancelled transfer sets ERROR_OPERATION_ABORTED; the transfer reports
      // the code it had before (ERROR_IO_PENDING after a time-out).
      const DWORD before = Sys().GetLastError();
      DWORD ignored = 0;
      Sys().GetOverlappedResult(file, &overlapped, &ignored, 1);
      Sys().SetLastError(before);
    }
    Sys().ResetEvent(event);
  }
  const DWORD error = Sys().GetLastError();
  Sys().CloseHandle(event);
  Sys().SetLastError(error);  // the caller reports the transfer's error, not the close's
  return result;
}

}  // namespace

int ResolveUsbPath(char* path, uint32_t size, uint32_t vendor_id, uint32_t product_id,
                   const char* match_text) {
  if (path == nullptr || match_text == nullptr) return 0;
  HMODULE resolver = Sys().LoadLibraryA("morlept.dll");
  if (resolver == nullptr) return 0;
  auto control = reinterpret_cast<ResolverControlFn>(Sys().GetProcAddress(resolver, "Control"));
  int found = 0;
  // The resolver answers only found or not. A code that a failing call beneath it (or the
  // module's release) sets stays; a plain "not found" leaves ERROR_FILE_NOT_FOUND, which also
  // stands for no device host. A find, or a module without "Control" (the lookup's code), leaves
  // the code as it stood before.
  const DWORD before = Sys().GetLastError();
  Sys().SetLastError(ERROR_SUCCESS);
  if (control != nullptr)
    found = control(path, static_cast<int32_t>(size), product_id & 0xFFFF, vendor_id & 0xFFFF,
                    match_text);
  Sys().FreeLibrary(resolver);
  if (Sys().GetLastError() == ERROR_SUCCESS)
    Sys().SetLastError(found != 0 || control == nullptr ? before : ERROR_FILE_NOT_FOUND);
  return found;
}

HANDLE OpenUsbPipe(UsbPipe pipe, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   uint32_t vendor_id, uint32_t product_id, const char* match_text) {
  char path[kUsbPathSize] = {};
  if (!ResolveUsbPath(path, kUsbPathSize, vendor_id, product_id, match_text))
    return INVALID_HANDLE_VALUE;
  // A path with no NUL in the buffer, or without room for the suffix, counts as not found.
  const void* end = std::memchr(path, '\0', kUsbPathSize);
  const size_t length = end != nullptr ? static_cast<const char*>(end) - path : kUsbPathSize;
  const char* suffix = SuffixOf(pipe);
  const size_t suffix_length = std::strlen(suffix);
  if (length + suffix_length + 1 > kUsbPathSize) {
    Sys().SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(path + length, suffix, suffix_length + 1);
  return Sys().CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
}

int CloseUsbPipe(HANDLE pipe) { return Sys().CloseHandle(pipe) ? 1 : 0; }

int MatchUsbScanDevice(HANDLE device, uint32_t vendor_id, uint32_t product_id) {
  vendor_id &= 0xFFFF;
  product_id &= 0xFFFF;
  if (vendor_id == 0 && product_id == 0) return 1;
  uint8_t descriptor[8] = {};
  DWORD returned = 0;
  Sys().DeviceIoControl(device, IOCTL_GET_DEVICE_DESCRIPTOR, descriptor, sizeof descriptor,
                        descriptor, sizeof descriptor, &returned, nullptr);
  const uint32_t vid = descriptor[0] | (descriptor[1] << 8);
  const uint32_t pid = descriptor[2] | (descriptor[3] << 8);
  return vid == vendor_id && pid == product_id ? 1 : 0;
}

int OverlappedRead(HANDLE file, void* buffer, DWORD size, DWORD* count) {
  return Transfer(true, file, buffer, size, count);
}

int OverlappedWrite(HANDLE file, const void* buffer, DWORD size) {
  return Transfer(false, file, const_cast<void*>(buffer), size, nullptr);
}

int SetIoTimeout(uint32_t milliseconds) {
  Proc().m_iotimeout = milliseconds;
  return 1;
}

}  // namespace tmx
