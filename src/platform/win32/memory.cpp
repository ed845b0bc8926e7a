// Memory from the process's local heap.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

void* LocalAlloc(UINT flags, size_t bytes) { return ::LocalAlloc(flags, bytes); }

void* LocalFree(void* memory) { return ::LocalFree(memory); }

}  // namespace tmx::win32
