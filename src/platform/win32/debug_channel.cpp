// The debug channel: the system's debugger output, which a debugger or a debug-output viewer
// reads, and which goes nowhere when none listens.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

void OutputDebugStringA(const char* text) {
  if (text != nullptr) ::OutputDebugStringA(text);
}

}  // namespace tmx::win32
