// The calls of the POSIX layer, one file each group.
#ifndef TULMEX_PLATFORM_POSIX_POSIX_H
#define TULMEX_PLATFORM_POSIX_POSIX_H

#include "platform/platform.h"

namespace tmx::posix {

void* SharedRecordOpen(void* image, size_t size);
void LockArbitration();
void UnlockArbitration();

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped);
BOOL CloseHandle(HANDLE handle);
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name,
                         DWORD access, DWORD type, DWORD start_type, DWORD error_control,
                         const char* binary_path, const char* load_order_group, DWORD* tag,
                         const char* dependencies, const char* account, const char* password);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
BOOL CloseServiceHandle(SC_HANDLE handle);
UINT GetSystemDirectoryA(char* buffer, UINT size);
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
