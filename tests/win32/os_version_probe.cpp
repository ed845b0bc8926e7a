// Prints what the library's code makes of the Windows version that this process is told:
// "PLATFORM MAJOR MINOR CLASS RELEASE": the extended version record as the Win32 backend reads it,
// GetOsClass() and GetOsRelease(). Linked from the library's objects and the Win32 backend, the
// code of tulmex.dll, since the classification is not exported.
#include <cstdio>
#include <cstring>

#include "core/os_class.h"
#include "platform/platform.h"

int main() {
  tmx::OSVERSIONINFOEXA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  // A record that cannot be read shows as 0 0 0.
  if (!tmx::Sys().GetVersionExA(reinterpret_cast<tmx::OSVERSIONINFOA*>(&info)))
    std::memset(&info, 0, sizeof info);
  std::printf("%u %u %u %d %d\n", info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion,
              tmx::GetOsClass(), tmx::GetOsRelease());
  return 0;
}
