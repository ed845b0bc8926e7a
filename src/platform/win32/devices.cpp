// Devices and files: open, control requests, close.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

#include <cstddef>

namespace tmx::win32 {

// The library's overlapped record is passed to Windows as it is.
static_assert(sizeof(OVERLAPPED) == sizeof(::OVERLAPPED), "overlapped record");
static_assert(offsetof(OVERLAPPED, hEvent) == offsetof(::OVERLAPPED, hEvent), "event");

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE template_file) {
  return ::CreateFileA(path, access, share, static_cast<SECURITY_ATTRIBUTES*>(security),
                       disposition, flags, template_file);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped) {
  // Windows wants a count to write into for a synchronous request.
  ::DWORD count = 0;
  const BOOL ok = ::DeviceIoControl(device, code, in, in_size, out, out_size, &count,
                                    reinterpret_cast<::OVERLAPPED*>(overlapped));
  if (returned != nullptr) *returned = count;
  return ok;
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

}  // namespace tmx::win32
