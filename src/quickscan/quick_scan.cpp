// Quick-scan settings. Not yet built: nothing is written or posted; returns 0.
#include "tulmex/tulmex.h"

int32_t QuickScan(const char* /*path*/, int32_t /*format*/) { return 0; }
