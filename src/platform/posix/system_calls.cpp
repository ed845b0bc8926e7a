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

// The settings behind the version record and the 64-bit answer, taken once.
struct SystemAnswers {
  WindowsVersion version;
  BOOL wow64;
};

const SystemAnswers& Answers() {
  static const SystemAnswers answers = [] {
    const Settings& s = GetSettings();
    return SystemAnswers{s.version, s.wow64};
  }();
  return answers;
}

// Whether `name` is exactly `text`, compared in line. The arbitration calls look up one fixed
// module and one fixed function several times each; they pass the names of platform.h, known here
// by their address, and any other spelling of them is compared here without a call into the C
// library. Stops at the first difference, so it reads no byte of `name` past its NUL.
template <size_t N>
bool Is(const char* name, const char (&text)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (name[i] != text[i]) return false;
  return true;
}

BOOL TMX_WINAPI IsWow64Process(HANDLE /*process*/, BOOL* wow64) {
  if (wow64 == nullptr) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  *wow64 = Answers().wow64;
  return 1;
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                          info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const WindowsVersion& v = Answers().version;
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = 0;
  info->dwPlatformId = v.platform_id;
  info->szCSDVersion[0] = '\0';
  return 1;
}

HMODULE GetModuleHandleA(const char* name) {
  // The library's own spelling first, without the case-blind comparison of the others.
  if (name == kKernel32Name || (name != nullptr && Is(name, "kernel32")) || IsKernel32(name))
    return Kernel32();
  t_last_error = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (name == nullptr) {
    t_last_error = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  if (module == Kernel32()) {
    if (name == kIsWow64ProcessName || Is(name, "IsWow64Process"))
      return reinterpret_cast<FARPROC>(&IsWow64Process);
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
