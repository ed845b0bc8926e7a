#include "core/os_class.h"

#include <cstring>

#include "platform/platform.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

struct Version {
  uint32_t platform_id, major, minor;
};

// The extended record first; systems that reject it get the plain one in the same record.
bool ReadVersion(Version* version) {
  OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  auto* plain = reinterpret_cast<OSVERSIONINFOA*>(&info);
  if (!Sys().GetVersionExA(plain)) {
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!Sys().GetVersionExA(plain)) return false;
  }
  *version = {info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion};
  return true;
}

// Windows 98 and Me: above 4.0 in the 9x family.
bool Above95(uint32_t major, uint32_t minor) { return major > 4 || (major == 4 && minor > 0); }

}  // namespace

int32_t OsClassOf(uint32_t platform_id, uint32_t major, uint32_t minor) {
  switch (platform_id) {
    case VER_PLATFORM_WIN32_WINDOWS:
      return Above95(major, minor) ? OSCLASS_WIN98 : OSCLASS_WIN95;
    case VER_PLATFORM_WIN32_NT:
      return major <= 4 ? OSCLASS_NT4 : OSCLASS_NT5PLUS;
    default:
      return OSCLASS_OTHER;
  }
}

int32_t OsReleaseOf(uint32_t platform_id, uint32_t major, uint32_t minor) {
  switch (platform_id) {
    case VER_PLATFORM_WIN32_WINDOWS:
      return Above95(major, minor) ? OSREL_WIN98 : OSREL_WIN95;
    case VER_PLATFORM_WIN32_NT:
      if (major <= 4) return OSREL_NT4;
      if (major == 5) return minor == 0 ? OSREL_WIN2000 : OSREL_WINXP;
      return OSREL_VISTA;
    default:
      return OSREL_OTHER;
  }
}

// Only an answer the system gave in full is kept: one that failed is asked for again at the next
// use, as it always was.
KeptAnswer g_os_version;
KeptAnswer g_is_64bit;

bool ReadOsVersion(uint32_t* both) {
  const uint32_t count = SystemAnswersCount();
  Version v{};
  if (!ReadVersion(&v)) return false;
  const auto os_class = static_cast<uint32_t>(OsClassOf(v.platform_id, v.major, v.minor));
  const auto os_release = static_cast<uint32_t>(OsReleaseOf(v.platform_id, v.major, v.minor));
  *both = os_class | os_release << 8;
  g_os_version.Put(count, *both);
  return true;
}

// The call's own success value is not looked at: a failed call leaves the answer at 0. A process
// whose system lacks the function, or whose call failed, is asked again at the next use.
int Ask64BitAnswer() {
  const uint32_t count = SystemAnswersCount();
  HMODULE kernel32 = Sys().GetModuleHandleA(kKernel32Name);
  auto is_wow64 =
      reinterpret_cast<IsWow64ProcessFn>(Sys().GetProcAddress(kernel32, kIsWow64ProcessName));
  if (is_wow64 == nullptr) return 0;
  BOOL wow64 = 0;
  if (is_wow64(Sys().GetCurrentProcess(), &wow64) != 0)
    g_is_64bit.Put(count, static_cast<uint32_t>(wow64));
  return wow64;
}

}  // namespace tmx

int Is64BitSupport() { return tmx::Is64BitAnswer(); }
