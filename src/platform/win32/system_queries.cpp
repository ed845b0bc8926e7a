// System queries: the version record, the current process, the system directory.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

#include <cstddef>

namespace tmx::win32 {

// The library's version records are passed to Windows as they are.
static_assert(sizeof(OSVERSIONINFOA) == sizeof(::OSVERSIONINFOA), "plain version record");
static_assert(sizeof(OSVERSIONINFOEXA) == sizeof(::OSVERSIONINFOEXA), "extended version record");
static_assert(offsetof(OSVERSIONINFOA, dwPlatformId) == offsetof(::OSVERSIONINFOA, dwPlatformId),
              "platform id");
static_assert(offsetof(OSVERSIONINFOEXA, wProductType) ==
                  offsetof(::OSVERSIONINFOEXA, wProductType),
              "product type");

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  return ::GetVersionExA(reinterpret_cast<::OSVERSIONINFOA*>(info));
}

HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }

UINT GetSystemDirectoryA(char* buffer, UINT size) { return ::GetSystemDirectoryA(buffer, size); }

}  // namespace tmx::win32
