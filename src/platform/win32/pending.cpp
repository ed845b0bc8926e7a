// Calls of the table not yet built on Windows: each fails with ERROR_CALL_NOT_IMPLEMENTED.
#include "platform/win32/win32.h"

namespace tmx::win32 {

BOOL StartThread(void (*)()) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
// Drops one reference to the module and then returns to its caller; the exit code is ignored.
void FreeLibraryAndExitThread(HMODULE module, DWORD) { FreeLibrary(module); }
// Refusing every mark means no caller goes on believing it holds one, so UnlockMark has nothing to
// release.
BOOL TryLockMark(DWORD) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
void UnlockMark(DWORD) {}
DWORD GetModuleFileNameA(HMODULE, char*, DWORD) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
// The default value is not copied: the caller gets an empty string and length 0, and the last
// error stays as it was.
DWORD GetPrivateProfileStringA(const char*, const char*, const char*, char* out, DWORD size, const char*) {
  if (out != nullptr && size != 0) out[0] = '\0';
  return 0;
}
BOOL WritePrivateProfileStringA(const char*, const char*, const char*, const char*) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
BOOL CreateDirectoryA(const char*, void*) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
// The registry calls hand back the error code itself and leave the last error and the output
// arguments untouched.
LONG RegOpenKeyExA(HKEY, const char*, DWORD, DWORD, HKEY*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegQueryValueExA(HKEY, const char*, DWORD*, DWORD*, uint8_t*, DWORD*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegCloseKey(HKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }
BOOL PostMessageA(HWND, UINT, WPARAM, LPARAM) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }

}  // namespace tmx::win32
