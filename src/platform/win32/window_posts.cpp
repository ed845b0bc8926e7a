// Posts to windows, which may belong to any process.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Windows takes these two for no window: null posts to the calling thread's own queue, and
  // HWND_BROADCAST to every top-level window of the desktop.
  ::HWND target = static_cast<::HWND>(window);
  if (target == nullptr || target == HWND_BROADCAST) {
    ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return ::PostMessageA(target, message, wparam, lparam);
}

}  // namespace tmx::win32
