// Profile files: values read from and written to the INI files that the library keeps.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* default_value,
                               char* out, DWORD size, const char* file) {
  if (out == nullptr || size == 0) return 0;
  return ::GetPrivateProfileStringA(section, key, default_value, out, size, file);
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file) {
  return ::WritePrivateProfileStringA(section, key, value, file);
}

}  // namespace tmx::win32
