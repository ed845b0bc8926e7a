// Figures of the emulation, measured with a direct libusb client under tulmex-testbed.
#pragma once

#include <cstdint>

namespace hwtest {

struct BenchOptions {
  uint16_t vendor = 0x7A11, product = 0x0300;
  int size = 1 << 20;
  int rounds = 20;
  int window_ms = 2000;
};

// Prints the figures (with `figures`, in the AREA/FIGURE/VALUE/BOUND/OK|FAIL form); 0 when all
// are within their bounds, 1 when one is not or the device cannot be used.
int RunBench(const BenchOptions& options, bool figures);

}  // namespace hwtest
