// The service control manager, through which the library registers and starts its kernel drivers.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

namespace tmx::win32 {

// ControlService lets Windows write straight into the library's record through a cast, so a
// smaller record would be overrun. Only the size is compared here, not the order of the fields.
static_assert(sizeof(SERVICE_STATUS) == sizeof(::SERVICE_STATUS), "service status");

namespace {
::SC_HANDLE Sc(SC_HANDLE handle) { return static_cast<::SC_HANDLE>(handle); }
}  // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) {
  return ::OpenSCManagerA(machine, database, access);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) {
  return ::OpenServiceA(Sc(manager), name, access);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name,
                         DWORD access, DWORD type, DWORD start_type, DWORD error_control,
                         const char* binary_path, const char* load_order_group, DWORD* tag,
                         const char* dependencies, const char* account, const char* password) {
  ::DWORD tag_id = tag != nullptr ? *tag : 0;
  // The tag passes through a Windows DWORD, a distinct type from the library's. A null tag stays
  // null, so Windows is not asked to assign one.
  SC_HANDLE service = ::CreateServiceA(
      Sc(manager), name, display_name, access, type, start_type, error_control, binary_path,
      load_order_group, tag != nullptr ? &tag_id : nullptr, dependencies, account, password);
  // Copied back on failure too; the local started with the caller's value, so that value survives
  // unless Windows wrote another.
  if (tag != nullptr) *tag = tag_id;
  return service;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  return ::ControlService(Sc(service), control, reinterpret_cast<::SERVICE_STATUS*>(status));
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) {
  return ::StartServiceA(Sc(service), argc, argv);
}

// Closes manager and service handles alike; CloseHandle is not for these.
BOOL CloseServiceHandle(SC_HANDLE handle) { return ::CloseServiceHandle(Sc(handle)); }

}  // namespace tmx::win32
