// The registry: keys opened for reading and their values.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {
namespace {
::HKEY Key(HKEY key) { return reinterpret_cast<::HKEY>(key); }
}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, DWORD access, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  ::HKEY opened = nullptr;
  const LONG rc = ::RegOpenKeyExA(Key(key), subkey, options, access, &opened);
  *result = rc == ERROR_SUCCESS ? opened : nullptr;
  return rc;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size) {
  // Windows' DWORD is an unsigned long: the library's values go through ones of its own.
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  ::DWORD value_type = 0;
  ::DWORD value_size = size != nullptr ? *size : 0;
  const LONG rc =
      ::RegQueryValueExA(Key(key), name, nullptr, type != nullptr ? &value_type : nullptr, data,
                         size != nullptr ? &value_size : nullptr);
  if (type != nullptr && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *type = value_type;
  if (size != nullptr && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *size = value_size;
  return rc;
}

LONG RegCloseKey(HKEY key) { return ::RegCloseKey(Key(key)); }

}  // namespace tmx::win32
