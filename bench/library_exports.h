// The exports of libtulmex.so that the USB benches call, loaded at run time (so that the process
// sets its runtime folder and module path before the library's first use).
#ifndef TULMEX_BENCH_LIBRARY_EXPORTS_H
#define TULMEX_BENCH_LIBRARY_EXPORTS_H

#include <string>

#include "tulmex/tulmex.h"

namespace bench {

struct LibraryExports {
  decltype(&::DeviceOpen) open = nullptr;
  decltype(&::DeviceWrite) write = nullptr;
  decltype(&::DeviceRead) read = nullptr;
  decltype(&::DeviceClose) close = nullptr;
  decltype(&::DeviceCheck) check = nullptr;
  decltype(&::registerAlet) register_alert = nullptr;
  decltype(&::unregisterAlet) unregister_alert = nullptr;
  decltype(&::startThread) start_thread = nullptr;
  decltype(&::stopThread) stop_thread = nullptr;
};

// Loads the library at `path` (it stays loaded to the end of the process) and finds the exports;
// false with *error saying what is missing.
bool LoadLibraryExports(const char* path, LibraryExports* exports, std::string* error);

}  // namespace bench

#endif  // TULMEX_BENCH_LIBRARY_EXPORTS_H
