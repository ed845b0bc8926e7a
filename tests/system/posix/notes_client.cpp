// A client process of the system tests that makes the library ask for what a machine may lack: it
// calls DeviceCheck (the device host, the resolver module) and PortTest (the runtime folder) as
// many times as it is told, then ends. It prints each result, one a line.
#include <cstdio>
#include <cstdlib>

#include "tests/support/default_device.h"
#include "tulmex/tulmex.h"

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  for (long i = 0; i < rounds; ++i) {
    std::printf("check %d\n",
                static_cast<int>(DeviceCheck(systest::kMatch, tmx::sim::kDefaultVendorId,
                                             tmx::sim::kDefaultProductId, 0)));
    std::printf("test %d\n", static_cast<int>(PortTest()));
  }
  return 0;
}
