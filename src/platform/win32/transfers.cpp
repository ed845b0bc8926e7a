// Reads and writes, synchronous or overlapped, their outcome and cancellation, and the serial
// time-outs of a port.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

#include <cstddef>

namespace tmx::win32 {

static_assert(sizeof(COMMTIMEOUTS) == sizeof(::COMMTIMEOUTS), "time-out record");
static_assert(offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant) ==
                  offsetof(::COMMTIMEOUTS, WriteTotalTimeoutConstant),
              "time-out record");

namespace {

::OVERLAPPED* Win(OVERLAPPED* overlapped) { return reinterpret_cast<::OVERLAPPED*>(overlapped); }

// The count goes through a Windows DWORD. Windows writes it only when the call returns (a pending
// transfer's count comes with GetOverlappedResult), so a local is enough.
void Pass(::DWORD count, DWORD* transferred) {
  if (transferred != nullptr) *transferred = count;
}

}  // namespace

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  ::DWORD count = 0;
  const BOOL ok = ::ReadFile(file, buffer, size, &count, Win(overlapped));
  Pass(count, transferred);
  return ok;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* transferred,
               OVERLAPPED* overlapped) {
  ::DWORD count = 0;
  const BOOL ok = ::WriteFile(file, buffer, size, &count, Win(overlapped));
  Pass(count, transferred);
  return ok;
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  ::DWORD count = 0;
  const BOOL ok = ::GetOverlappedResult(file, Win(overlapped), &count, wait);
  Pass(count, transferred);
  return ok;
}

BOOL CancelIo(HANDLE file) { return ::CancelIo(file); }

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  return ::GetCommTimeouts(file, reinterpret_cast<::COMMTIMEOUTS*>(timeouts));
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  return ::SetCommTimeouts(file, reinterpret_cast<::COMMTIMEOUTS*>(timeouts));
}

}  // namespace tmx::win32
