// System queries, module lookups, sleeps and the last-error code.
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/posix/modules.h"
#include "platform/posix/posix.h"
#include "platform/posix/settings.h"

namespace tmx::posix {
namespace {

thread_local DWORD t_last_error = 0;

BOOL TMX_WINAPI IsWow64Process(HANDLE /*process*/, BOOL* wow64) {
  if (wow64 == nullptr) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  *wow64 = GetSettings().wow64;
  return 1;
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                          info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const WindowsVersion& v = GetSettings().version;
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = 0;
  info->dwPlatformId = v.platform_id;
  info->szCSDVersion[0] = '\0';
  return 1;
}

HMODULE GetModuleHandleA(const char* name) {
  if (IsKernel32(name)) return Kernel32();
  t_last_error = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (name == nullptr) {
    t_last_error = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  if (module == Kernel32()) {
    if (std::strcmp(name, "IsWow64Process") == 0) return reinterpret_cast<FARPROC>(&IsWow64Process);
    t_last_error = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  // Only a module that LoadLibraryA gave is looked into: dlsym must not see any other value.
  void* symbol = IsLoadedModule(module) ? dlsym(module, name) : nullptr;
  if (symbol == nullptr) t_last_error = ERROR_PROC_NOT_FOUND;
  return reinterpret_cast<FARPROC>(symbol);
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

void Sleep(DWORD milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

}  // namespace tmx::posix
