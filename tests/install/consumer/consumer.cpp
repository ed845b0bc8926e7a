// A client of the installed library: the header compiles and the exports link and answer.
#include <tulmex/tulmex.h>

#include <cstdio>

int main() {
  const int wow64 = Is64BitSupport();
  const uint8_t owner = OWNER_SCAN;
  int32_t acquired = -1, released = -1;
  PortAcquire16(&owner, &acquired);
  PortRelease16(&owner, &released);
  std::printf("Is64BitSupport %d, acquired %d, released %d\n", wow64, acquired, released);
  return acquired == 1 && released == 1 ? 0 : 1;
}
