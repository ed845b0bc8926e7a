// Events and waits.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name) {
  return ::CreateEventA(static_cast<SECURITY_ATTRIBUTES*>(security), manual_reset, initial_state,
                        name);
}

BOOL ResetEvent(HANDLE event) { return ::ResetEvent(event); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

}  // namespace tmx::win32
