#include "core/os_class.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

struct Version {
  uint32_t platform_id, major, minor;
};

// Zeroes the record in pieces of at most 64 bytes, each of which the compiler writes as a few
// vector stores: one 156-byte memset becomes a string instruction whose start-up alone costs more
// than the rest of the read, and the arbitration calls read the version several times each.
void Zero(OSVERSIONINFOEXA* info) {
  auto* bytes = reinterpret_cast<unsigned char*>(info);
  for (size_t at = 0; at < sizeof *info; at += 64)
    std::memset(bytes + at, 0, std::min<size_t>(64, sizeof *info - at));
}

// The extended record first; systems that reject it get the plain one in the same record.
bool ReadVersion(Version* version) {
  OSVERSIONINFOEXA info;
  Zero(&info);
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

int32_t GetOsClass() {
  Version v{};
  return ReadVersion(&v) ? OsClassOf(v.platform_id, v.major, v.minor) : OSCLASS_FAILED;
}

int32_t GetOsRelease() {
  Version v{};
  return ReadVersion(&v) ? OsReleaseOf(v.platform_id, v.major, v.minor) : OSREL_FAILED;
}

}  // namespace tmx

// The call's own success value is not looked at: a failed call leaves the answer at 0.
int Is64BitSupport() {
  using namespace tmx;
  HMODULE kernel32 = Sys().GetModuleHandleA(kKernel32Name);
  auto is_wow64 =
      reinterpret_cast<IsWow64ProcessFn>(Sys().GetProcAddress(kernel32, kIsWow64ProcessName));
  if (is_wow64 == nullptr) return 0;
  BOOL wow64 = 0;
  is_wow64(Sys().GetCurrentProcess(), &wow64);
  return wow64;
}
