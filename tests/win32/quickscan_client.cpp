// A client of tulmex.dll that writes quick-scan settings, as the product's scan application does.
//
//   tulmex_quickscan_client WINDOW PATH FORMAT
//
// registers WINDOW (a window handle in hexadecimal; 0 registers none) as the alert window and
// calls QuickScan(PATH, FORMAT); a PATH of "-" passes a null path. The exit code is what QuickScan
// returned.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert_window.h"
#include "tulmex/tulmex.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tulmex_quickscan_client WINDOW PATH FORMAT\n");
    return 100;
  }
  const HWND window = wintest::WindowFromArgument(argv[1]);
  if (window != nullptr) registerAlet(window);
  const char* path = std::strcmp(argv[2], "-") == 0 ? nullptr : argv[2];
  return QuickScan(path, static_cast<int32_t>(std::strtol(argv[3], nullptr, 10)));
}
