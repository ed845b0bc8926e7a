// What concerns the calling thread alone: its sleeps and its last-error code.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

DWORD GetLastError() { return ::GetLastError(); }

void SetLastError(DWORD code) { ::SetLastError(code); }

}  // namespace tmx::win32
