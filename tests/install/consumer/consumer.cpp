// A client of the installed library: the header compiles, its version is the package's, and the
// exports link and answer.
#include <tulmex/tulmex.h>

#include <cstdio>
#include <cstring>

int main() {
  char parts[32];
  std::snprintf(parts, sizeof parts, "%d.%d.%d", TULMEX_VERSION_MAJOR, TULMEX_VERSION_MINOR,
                TULMEX_VERSION_PATCH);
  const bool version_ok = std::strcmp(TULMEX_VERSION_STRING, EXPECTED_VERSION) == 0 &&
                          std::strcmp(parts, EXPECTED_VERSION) == 0;
  const int wow64 = Is64BitSupport();
  const uint8_t owner = OWNER_SCAN;
  int32_t acquired = -1, released = -1;
  PortAcquire16(&owner, &acquired);
  PortRelease16(&owner, &released);
  std::printf("version %s (package %s), Is64BitSupport %d, acquired %d, released %d\n",
              TULMEX_VERSION_STRING, EXPECTED_VERSION, wow64, acquired, released);
  return version_ok && acquired == 1 && released == 1 ? 0 : 1;
}
