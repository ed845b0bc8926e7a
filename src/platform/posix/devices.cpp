// Devices and the service manager over the device host. Not yet built: with no device host to
// reach, every device is missing and the service manager cannot be opened.
#include "platform/posix/posix.h"

namespace tmx::posix {

void SetLastError(DWORD code);

HANDLE CreateFileA(const char*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}
BOOL DeviceIoControl(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}
BOOL CloseHandle(HANDLE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}
SC_HANDLE OpenSCManagerA(const char*, const char*, DWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}
SC_HANDLE OpenServiceA(SC_HANDLE, const char*, DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}
SC_HANDLE CreateServiceA(SC_HANDLE, const char*, const char*, DWORD, DWORD, DWORD, DWORD,
                         const char*, const char*, DWORD*, const char*, const char*, const char*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}
BOOL ControlService(SC_HANDLE, DWORD, SERVICE_STATUS*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}
BOOL StartServiceA(SC_HANDLE, DWORD, const char**) {
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}
BOOL CloseServiceHandle(SC_HANDLE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}
UINT GetSystemDirectoryA(char*, UINT) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // namespace tmx::posix
