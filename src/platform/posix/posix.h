// The calls of the POSIX layer, one file each group.
#ifndef TULMEX_PLATFORM_POSIX_POSIX_H
#define TULMEX_PLATFORM_POSIX_POSIX_H

#include "platform/platform.h"

namespace tmx::posix {

void* SharedRecordOpen(void* image, size_t size);
void OutputDebugStringA(const char* text);

BOOL GetVersionExA(OSVERSIONINFOA* info);
HMODULE GetModuleHandleA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
HANDLE GetCurrentProcess();
void Sleep(DWORD milliseconds);
DWORD GetLastError();
void SetLastError(DWORD code);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_POSIX_H
