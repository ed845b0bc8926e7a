// The CPU that an idle tulmex-devhost uses with one device attached while a status host polls it:
// this process becomes the status host (the library's polling thread, one pass a second, its
// alerts taken by an alert window of its own), and, between the host's passes, a direct libusb
// client in a thread of its own makes the device calls of one pass once a second. The CPU of the
// host, of that client, of the testbed and of this process is read over one span of real time.
#ifndef TULMEX_BENCH_DEVHOST_IDLE_H
#define TULMEX_BENCH_DEVHOST_IDLE_H

#include <libusb-1.0/libusb.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bench/library_exports.h"
#include "testbed/usb_probe.h"

namespace bench {

struct IdleSpan {
  int seconds = 20;       // the span of real time
  bool progress = false;  // a line on stderr each second
  pid_t host = -1;        // tulmex-devhost
  pid_t testbed = -1;     // tulmex-testbed, which plays the device
  std::string control;    // the testbed's control socket
  uint16_t vendor = 0, product = 0;
  const char* match = "";  // what the device ID must hold
  // The same device for the direct client, and the host's status time-out.
  libusb_device* device = nullptr;
  hwtest::PrinterInterface printer;
  unsigned status_timeout_ms = 500;
};

struct IdleFigures {
  double seconds = 0;              // measured span
  double host_percent = 0;         // of one core, as measured
  double baseline_percent = 0;     // the direct client's passes: the emulated device calls' cost
  double own_percent = 0;          // host_percent - baseline_percent: what the host adds
  double testbed_percent = 0;      // serving both the host's passes and the direct client's
  double status_host_percent = 0;  // this process less the direct client
  uint64_t status_requests = 0;    // as the device counted them over the span, of both
  uint64_t baseline_passes = 0;    // the direct client's over the span
  uint64_t empty_reaps = 0;        // reaps that found no finished transfer: libusb's spin
  uint64_t alerts = 0;             // the status host's window took them over the span
};

// Runs the status host, waits for its first alert, then measures. False with *error when the
// status host cannot run, the device is not found through the host, or a pass of the direct
// client fails.
bool MeasureIdle(const LibraryExports& library, const IdleSpan& span, IdleFigures* figures,
                 std::string* error);

}  // namespace bench

#endif  // TULMEX_BENCH_DEVHOST_IDLE_H
