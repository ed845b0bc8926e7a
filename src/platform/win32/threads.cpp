// Threads the library starts, and their end.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {
namespace {

// A thread of Windows' own rather than std::thread: the library's thread ends itself through
// FreeLibraryAndExitThread, and a thread of a C++ runtime must return through that runtime.
::DWORD WINAPI Run(LPVOID entry) {
  reinterpret_cast<void (*)()>(entry)();
  return 0;
}

}  // namespace

BOOL StartThread(void (*entry)()) {
  if (entry == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::HANDLE thread = ::CreateThread(nullptr, 0, Run, reinterpret_cast<LPVOID>(entry), 0, nullptr);
  if (thread == nullptr) return FALSE;
  ::CloseHandle(thread);
  return TRUE;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exit_code) {
  ::FreeLibraryAndExitThread(static_cast<::HMODULE>(module), exit_code);
}

}  // namespace tmx::win32
