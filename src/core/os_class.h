// Classification of the running system.
#ifndef TULMEX_CORE_OS_CLASS_H
#define TULMEX_CORE_OS_CLASS_H

#include <cstdint>

#include "core/kept_answer.h"

namespace tmx {

// OsClass. 0 is never returned: in m_osclass it means "not yet classified".
enum : int32_t {
  OSCLASS_FAILED = -1,
  OSCLASS_OTHER = 1,
  OSCLASS_WIN95 = 2,
  OSCLASS_WIN98 = 3,
  OSCLASS_NT4 = 4,
  OSCLASS_NT5PLUS = 5,
};

// OsRelease.
enum : int32_t {
  OSREL_FAILED = -1,
  OSREL_OTHER = 1,
  OSREL_WIN95 = 2,
  OSREL_WIN98 = 3,
  OSREL_NT4 = 4,
  OSREL_WIN2000 = 5,
  OSREL_WINXP = 6,
  OSREL_VISTA = 7,
};

// What os_class.cpp has kept of the system's answers: the class in the low byte of
// g_os_version and the release in the next; the 64-bit answer in g_is_64bit. Read through the
// calls below.
extern KeptAnswer g_os_version;
extern KeptAnswer g_is_64bit;

// Ask the system when nothing is kept, and keep what it answered in full. ReadOsVersion gives the
// word g_os_version keeps, false when the version record cannot be read; Ask64BitAnswer gives
// what Is64BitAnswer does.
bool ReadOsVersion(uint32_t* both);
int Ask64BitAnswer();

// Both read the version record once per process and answer from it from then on; a record that
// cannot be read gives -1 and is read again at the next call. The same holds for Is64BitAnswer.
inline int32_t GetOsClass() {
  uint32_t both = 0;
  if (!g_os_version.Get(&both) && !ReadOsVersion(&both)) return OSCLASS_FAILED;
  return static_cast<int32_t>(both & 0xff);
}
inline int32_t GetOsRelease() {
  uint32_t both = 0;
  if (!g_os_version.Get(&both) && !ReadOsVersion(&both)) return OSREL_FAILED;
  return static_cast<int32_t>(both >> 8 & 0xff);
}
// What the export Is64BitSupport answers, for the library's own use.
inline int Is64BitAnswer() {
  uint32_t kept = 0;
  return g_is_64bit.Get(&kept) ? static_cast<int>(kept) : Ask64BitAnswer();
}

// The classification of a version record's platform id, major and minor; pure.
int32_t OsClassOf(uint32_t platform_id, uint32_t major, uint32_t minor);
int32_t OsReleaseOf(uint32_t platform_id, uint32_t major, uint32_t minor);

}  // namespace tmx

#endif  // TULMEX_CORE_OS_CLASS_H
