// A client of the library for second_user_test: asks for the port with both acquires and prints
// "PortAcquire R" and "PortAcquire16 R" (1 granted, 0 refused); with "release" it gives a granted
// port back. The runtime folder and the debug channel come from the environment.
#include <cstdio>
#include <cstring>

#include "tulmex/tulmex.h"

int main(int argc, char** argv) {
  const bool release = argc >= 2 && std::strcmp(argv[1], "release") == 0;
  const int32_t granted = PortAcquire(OWNER_SCAN);
  std::printf("PortAcquire %d\n", static_cast<int>(granted));
  if (granted == 1 && release) PortRelease(OWNER_SCAN);
  const uint8_t code = OWNER_WIA;
  int32_t result = -1;
  PortAcquire16(&code, &result);
  std::printf("PortAcquire16 %d\n", static_cast<int>(result));
  if (result == 1 && release) PortRelease16(&code, &result);
  return 0;
}
