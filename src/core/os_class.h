// Classification of the running system.
#ifndef TULMEX_CORE_OS_CLASS_H
#define TULMEX_CORE_OS_CLASS_H

#include <cstdint>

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

// Both read the version record once per process and answer from it from then on; a record that
// cannot be read gives -1 and is read again at the next call. The same holds for Is64BitAnswer.
int32_t GetOsClass();
int32_t GetOsRelease();
// What the export Is64BitSupport answers, for the library's own use.
int Is64BitAnswer();

// The classification of a version record's platform id, major and minor; pure.
int32_t OsClassOf(uint32_t platform_id, uint32_t major, uint32_t minor);
int32_t OsReleaseOf(uint32_t platform_id, uint32_t major, uint32_t minor);

}  // namespace tmx

#endif  // TULMEX_CORE_OS_CLASS_H
