// System queries, modules, sleeps and the last-error code.
#include <dlfcn.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/posix/posix.h"
#include "platform/posix/settings.h"

namespace tmx::posix {
namespace {

thread_local DWORD t_last_error = 0;

// "kernel32" is always loaded, as on Windows; it holds what the library looks up in it.
HMODULE const kKernel32 = reinterpret_cast<HMODULE>(uintptr_t{0x4b330000});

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
  if (name != nullptr &&
      (strcasecmp(name, "kernel32") == 0 || strcasecmp(name, "kernel32.dll") == 0))
    return kKernel32;
  t_last_error = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (name == nullptr) {
    t_last_error = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  if (module == kKernel32) {
    if (std::strcmp(name, "IsWow64Process") == 0) return reinterpret_cast<FARPROC>(&IsWow64Process);
    t_last_error = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  void* symbol = dlsym(module, name);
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
