// Modules: those already loaded, loading and unloading, their exports and their files.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

HMODULE GetModuleHandleA(const char* name) { return ::GetModuleHandleA(name); }

FARPROC GetProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<FARPROC>(::GetProcAddress(static_cast<::HMODULE>(module), name));
}

HMODULE LoadLibraryA(const char* name) { return ::LoadLibraryA(name); }

BOOL FreeLibrary(HMODULE module) { return ::FreeLibrary(static_cast<::HMODULE>(module)); }

DWORD GetModuleFileNameA(HMODULE module, char* path, DWORD size) {
  if (path == nullptr || size == 0) {
    ::SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const DWORD length = ::GetModuleFileNameA(static_cast<::HMODULE>(module), path, size);
  if (length == 0) return 0;
  // A path that does not fit: Windows XP fills the whole buffer and adds no NUL, later versions
  // cut it one character earlier; both answer `size`.
  if (length >= size) {
    path[size - 1] = '\0';
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return length;
}

}  // namespace tmx::win32
