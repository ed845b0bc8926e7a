// Modules: those already loaded, loading and unloading, and their exports.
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

}  // namespace tmx::win32
