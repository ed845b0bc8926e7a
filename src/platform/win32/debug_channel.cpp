// The debug channel: the system's debugger output, which a debugger or a debug-output viewer
// reads, and which goes nowhere when none listens.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

void OutputDebugStringA(const char* text) {
  if (text != nullptr) ::OutputDebugStringA(text);
}

// Always wanted: besides a debugger of this process, a debug-output viewer of the session and a
// kernel debugger of the machine receive the texts, and none of these can be ruled out without a
// call into the system for each text.
BOOL DebugTextWanted() { return 1; }

}  // namespace tmx::win32
