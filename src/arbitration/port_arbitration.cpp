// Port acquire, release and test with the print acquire count and the port contention driver.
// Not yet built: each call refuses.
#include "tulmex/tulmex.h"

int32_t PortAcquire(uint32_t /*owner*/) { return 0; }
int32_t PortRelease(uint32_t /*owner*/) { return 0; }
int32_t PortTest(void) { return 0; }
