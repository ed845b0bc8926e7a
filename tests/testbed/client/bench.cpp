#include "bench.h"

#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "testbed/control_link.h"
#include "testbed/cpu_time.h"
#include "testbed/usb_probe.h"

namespace hwtest {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds. umockdev moves a client's buffer in 16 KiB pieces, each a request and an answer on its
// socket, and reads an IN buffer from the client before it writes it back: that caps bulk
// transfers near 13 MiB/s on two cores (about 24 pinned to one), whatever the emulation does; the
// bound only catches a regression well below that. Idle, the emulation must cost next to nothing.
constexpr double kMinThroughput = 5.0;  // MiB/s
constexpr double kMaxIdleCpu = 0.1;     // % of one core
constexpr double kMaxPollingCpu = 0.5;  // % of one core, a status exchange every second

struct Figure {
  const char* name;
  double value;
  std::string bound;
  bool ok;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint64_t Counter(const std::string& name) {
  const char* path = std::getenv(testbed::kControlVariable);
  std::string lines, error;
  if (path == nullptr || testbed::SendCommand(path, "stats usb", &lines, &error) != 0) return 0;
  const std::string key = "\n" + name + " ";
  const size_t at = ("\n" + lines).find(key);
  return at == std::string::npos ? 0
                                 : std::strtoull(lines.c_str() + at + key.size() - 1, nullptr, 10);
}

// CPU of the testbed process, in % of one core, over `work`.
template <typename Work>
double EmulationCpu(pid_t testbed, Work work, double* seconds) {
  const int64_t before = CpuNanoseconds(testbed);
  const Clock::time_point start = Clock::now();
  work();
  *seconds = Seconds(Clock::now() - start);
  const int64_t after = CpuNanoseconds(testbed);
  return 100.0 * static_cast<double>(after - before) / 1e9 / *seconds;
}

void Print(const Figure& f, bool figures) {
  if (figures) {
    std::printf("hwtest\t%s\t%.3f\t%s\t%s\n", f.name, f.value, f.bound.c_str(),
                f.ok ? "OK" : "FAIL");
  } else {
    std::printf("%-34s %10.3f  (bound %s)%s\n", f.name, f.value, f.bound.c_str(),
                f.ok ? "" : "  FAIL");
  }
}

}  // namespace

int RunBench(const BenchOptions& options, bool figures) {
  const char* pid_text = std::getenv("TULMEX_TESTBED_PID");
  if (pid_text == nullptr) {
    std::fprintf(stderr,
                 "hwtest-client: bench runs under tulmex-testbed (no TULMEX_TESTBED_PID)\n");
    return 1;
  }
  const pid_t testbed = static_cast<pid_t>(std::atoi(pid_text));
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 1;
  libusb_device* device = FindDevice(ctx, options.vendor, options.product);
  PrinterInterface printer;
  ImageInterface image;
  std::string error;
  libusb_device_handle* handle = nullptr;
  if (device == nullptr || !FindInterfaces(device, &printer, &image, &error) ||
      OpenAndClaim(device, printer.number, &handle) != 0) {
    std::fprintf(stderr, "hwtest-client: the emulated USB device cannot be used: %s\n",
                 error.empty() ? "not found or not claimed" : error.c_str());
    if (device != nullptr) libusb_unref_device(device);
    libusb_exit(ctx);
    return 1;
  }

  // 1. Bulk throughput: `size` bytes written, then read back, `rounds` times.
  std::string data(static_cast<size_t>(options.size), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  std::string back;
  int code = 0;
  bool transfers_ok = BulkRoundTrip(handle, printer.out, printer.in, data, &back, &code, &error);
  const Clock::time_point start = Clock::now();
  for (int r = 0; r < options.rounds && transfers_ok; ++r)
    transfers_ok =
        BulkRoundTrip(handle, printer.out, printer.in, data, &back, &code, &error, 5000) &&
        back == data;
  const double elapsed = Seconds(Clock::now() - start);
  const double mib = static_cast<double>(options.size) * options.rounds / (1 << 20);
  const double throughput = transfers_ok ? mib / elapsed : 0;

  // 2. Idle: the device open and claimed, nothing in flight.
  double seconds = 0;
  const auto window = std::chrono::milliseconds(options.window_ms);
  const double idle = EmulationCpu(
      testbed, [&] { std::this_thread::sleep_for(window); }, &seconds);

  // 3. A status exchange every second, as a status monitor polls.
  bool status_ok = true;
  const double polling = EmulationCpu(
      testbed,
      [&] {
        const Clock::time_point end = Clock::now() + window;
        while (Clock::now() < end) {
          std::string reply;
          status_ok = StatusExchange(handle, printer, &reply, &code, &error) && status_ok;
          std::this_thread::sleep_until(std::min(end, Clock::now() + std::chrono::seconds(1)));
        }
      },
      &seconds);

  // 4. An event loop with the device open and nothing in flight: libusb polls the node for
  // completions, and umockdev's node is a plain file, always ready, so the loop reaps in vain.
  const uint64_t loop_reaps_before = Counter("empty-reaps");
  double loop_seconds = 0;
  const double event_loop = EmulationCpu(
      testbed,
      [&] {
        const Clock::time_point end = Clock::now() + window / 10;
        timeval tv{0, 10000};
        while (Clock::now() < end) libusb_handle_events_timeout(ctx, &tv);
      },
      &loop_seconds);
  const double loop_reaps =
      static_cast<double>(Counter("empty-reaps") - loop_reaps_before) / loop_seconds;

  // 5. One bulk IN pending that the device does not answer: libusb polls the node, which is
  // always ready under umockdev, so it reaps in a loop. Measured for a tenth of the window.
  const uint64_t reaps_before = Counter("empty-reaps");
  unsigned char pending_buffer[512];
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  bool cancelled = false;
  libusb_fill_bulk_transfer(
      transfer, handle, printer.in, pending_buffer, sizeof pending_buffer,
      [](libusb_transfer* t) { *static_cast<bool*>(t->user_data) = true; }, &cancelled, 0);
  double pending = 0, pending_seconds = 0;
  const int64_t own_before = CpuNanoseconds(getpid());
  if (libusb_submit_transfer(transfer) == 0) {
    pending = EmulationCpu(
        testbed,
        [&] {
          const Clock::time_point end = Clock::now() + window / 10;
          timeval tv{0, 10000};
          while (Clock::now() < end) libusb_handle_events_timeout(ctx, &tv);
        },
        &pending_seconds);
    libusb_cancel_transfer(transfer);
    while (!cancelled) libusb_handle_events(ctx);
  }
  const double client_pending =
      100.0 * static_cast<double>(CpuNanoseconds(getpid()) - own_before) / 1e9 / pending_seconds;
  const double reaps_per_second =
      static_cast<double>(Counter("empty-reaps") - reaps_before) / pending_seconds;
  libusb_free_transfer(transfer);

  libusb_release_interface(handle, printer.number);
  libusb_close(handle);
  libusb_unref_device(device);
  libusb_exit(ctx);

  char bound[32];
  std::snprintf(bound, sizeof bound, ">= %.0f", kMinThroughput);
  const Figure list[] = {
      {"usb-bulk-roundtrip-mib-s", throughput, bound, transfers_ok && throughput >= kMinThroughput},
      {"emulation-cpu-idle-percent", idle, "<= 0.1", idle <= kMaxIdleCpu},
      {"emulation-cpu-status-poll-percent", polling, "<= 0.5",
       status_ok && polling <= kMaxPollingCpu},
      {"emulation-cpu-event-loop-idle-percent", event_loop, "none", true},
      {"empty-reaps-per-s-event-loop-idle", loop_reaps, "none", true},
      {"emulation-cpu-pending-in-percent", pending, "none", true},
      {"client-cpu-pending-in-percent", client_pending, "none", true},
      {"empty-reaps-per-s-pending-in", reaps_per_second, "none", true},
  };
  bool all = true;
  for (const Figure& f : list) {
    Print(f, figures);
    all = all && f.ok;
  }
  if (!transfers_ok) std::fprintf(stderr, "hwtest-client: %s\n", error.c_str());
  return all ? 0 : 1;
}

}  // namespace hwtest
