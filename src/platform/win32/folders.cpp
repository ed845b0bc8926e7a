// Folders the library makes for its settings files.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

BOOL CreateDirectoryA(const char* path, void* security) {
  return ::CreateDirectoryA(path, static_cast<SECURITY_ATTRIBUTES*>(security));
}

}  // namespace tmx::win32
