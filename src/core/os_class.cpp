#include "core/os_class.h"

#include <atomic>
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

// An answer of the system kept for the rest of the process: the arbitration calls ask for the
// class, the release and the 64-bit answer several times each, under the arbitration lock. One
// word holds the answer with the platform's count of answers it was had under (with a mark that
// it is there), so that threads read and write it whole, and an answer had before the platform's
// answers changed is not used. Only an answer the system gave in full is kept: one that failed
// is asked for again at the next use, as it always was.
class Kept {
 public:
  bool Get(uint32_t* value) const {
    const uint64_t word = word_.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(word >> 32) != Mark(SystemAnswersCount())) return false;
    *value = static_cast<uint32_t>(word);
    return true;
  }
  // `count` is the platform's count read before the system was asked.
  void Put(uint32_t count, uint32_t value) {
    word_.store(uint64_t{Mark(count)} << 32 | value, std::memory_order_release);
  }

 private:
  static uint32_t Mark(uint32_t count) { return count | 0x80000000u; }
  std::atomic<uint64_t> word_{0};
};

Kept g_version;  // the class in the low byte, the release in the next
Kept g_wow64;

// The class and the release of this system, in one word as g_version keeps them; false when the
// version record cannot be read.
bool Classify(uint32_t* both) {
  if (g_version.Get(both)) return true;
  const uint32_t count = SystemAnswersCount();
  Version v{};
  if (!ReadVersion(&v)) return false;
  const auto os_class = static_cast<uint32_t>(OsClassOf(v.platform_id, v.major, v.minor));
  const auto os_release = static_cast<uint32_t>(OsReleaseOf(v.platform_id, v.major, v.minor));
  *both = os_class | os_release << 8;
  g_version.Put(count, *both);
  return true;
}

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
  uint32_t both = 0;
  return Classify(&both) ? static_cast<int32_t>(both & 0xff) : OSCLASS_FAILED;
}

int32_t GetOsRelease() {
  uint32_t both = 0;
  return Classify(&both) ? static_cast<int32_t>(both >> 8 & 0xff) : OSREL_FAILED;
}

// The call's own success value is not looked at: a failed call leaves the answer at 0. A process
// whose system lacks the function, or whose call failed, is asked again at the next use.
int Is64BitAnswer() {
  uint32_t kept = 0;
  if (g_wow64.Get(&kept)) return static_cast<int>(kept);
  const uint32_t count = SystemAnswersCount();
  HMODULE kernel32 = Sys().GetModuleHandleA(kKernel32Name);
  auto is_wow64 =
      reinterpret_cast<IsWow64ProcessFn>(Sys().GetProcAddress(kernel32, kIsWow64ProcessName));
  if (is_wow64 == nullptr) return 0;
  BOOL wow64 = 0;
  if (is_wow64(Sys().GetCurrentProcess(), &wow64) != 0)
    g_wow64.Put(count, static_cast<uint32_t>(wow64));
  return wow64;
}

}  // namespace tmx

int Is64BitSupport() { return tmx::Is64BitAnswer(); }
