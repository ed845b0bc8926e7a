// Why libusb's spin under umockdev stays out of the idle figure, and what of it is in: the node
// umockdev makes polls ready at all times, so a thread that waits in libusb's events while a
// transfer is pending reaps in a loop until the transfer ends. tulmex-devhost runs the events
// only inside a transfer (the thread that submits it runs them until it completes) and looks for
// hotplug news every 100 ms without waiting in libusb, so with no transfer pending nothing spins.
// The status host's passes are the only transfers of the span; their status exchange is answered
// at once, so each pass spins for the length of its own transfers, and that cost is the host's
// real work for the pass and is counted. The device's count of empty reaps over the span is
// printed beside the figure, so that a host that waits in libusb while idle shows as thousands a
// second.
#include "bench/devhost_idle.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "control_link.h"
#include "cpu_time.h"
#include "tulmex/host.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstAlertWait = std::chrono::seconds(15);

// Two counters of the testbed's USB device, from one answer; false when the testbed does not
// answer.
bool Stats(const std::string& control, uint64_t* status_requests, uint64_t* empty_reaps) {
  std::string lines, error;
  if (testbed::SendCommand(control, "stats usb", &lines, &error) != 0) return false;
  const std::string all = "\n" + lines;
  for (auto [name, value] :
       {std::pair{"status-requests", status_requests}, std::pair{"empty-reaps", empty_reaps}}) {
    const std::string key = std::string("\n") + name + " ";
    const size_t at = all.find(key);
    *value =
        at == std::string::npos ? 0 : std::strtoull(all.c_str() + at + key.size(), nullptr, 10);
  }
  return true;
}

// A counter's growth; the count since then when someone cleared the device's log meanwhile.
uint64_t Grown(uint64_t before, uint64_t after) { return after >= before ? after - before : after; }

struct Sample {
  Clock::time_point when;
  int64_t host = 0, testbed = 0, self = 0;  // CPU nanoseconds
  uint64_t status_requests = 0, empty_reaps = 0, alerts = 0;
};

bool Take(const IdleSpan& span, const std::atomic<uint64_t>& alerts, Sample* s) {
  s->when = Clock::now();
  s->host = hwtest::CpuNanoseconds(span.host);
  s->testbed = hwtest::CpuNanoseconds(span.testbed);
  s->self = hwtest::CpuNanoseconds(getpid());
  s->alerts = alerts.load();
  return s->host >= 0 && s->testbed >= 0 && s->self >= 0 &&
         Stats(span.control, &s->status_requests, &s->empty_reaps);
}

double Percent(int64_t nanoseconds, double seconds) {
  return 100.0 * static_cast<double>(nanoseconds) / 1e9 / seconds;
}

}  // namespace

bool MeasureIdle(const LibraryExports& library, const IdleSpan& span, IdleFigures* figures,
                 std::string* error) {
  TulmexHostWindow* window = tulmex_window_create();
  if (window == nullptr) {
    *error = "no alert window could be made in the runtime folder";
    return false;
  }
  if (library.check(span.match, span.vendor, span.product, 1) != 1) {
    tulmex_window_destroy(window);
    *error = "DeviceCheck does not find the emulated device through tulmex-devhost";
    return false;
  }
  std::atomic<uint64_t> alerts{0};
  std::atomic<bool> ending{false};
  std::thread reader([&] {
    TulmexMessage m{};
    while (!ending)
      if (tulmex_window_receive(window, 100, &m) == 1 && m.message == WM_DEVICE_ALERT) ++alerts;
  });
  library.register_alert(tulmex_window_handle(window));
  library.start_thread();

  bool ok = true;
  const Clock::time_point first_wait = Clock::now() + kFirstAlertWait;
  while (alerts == 0 && Clock::now() < first_wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Sample start, end;
  if (alerts == 0) {
    *error = "the status host got no alert within 15 s: its passes do not reach the device";
    ok = false;
  } else if (!Take(span, alerts, &start)) {
    *error = "the CPU of tulmex-devhost or the testbed, or the testbed's counters, cannot be read";
    ok = false;
  }
  for (int s = 1; ok && s <= span.seconds; ++s) {
    std::this_thread::sleep_until(start.when + std::chrono::seconds(s));
    if (span.progress) std::fprintf(stderr, "\ridle tulmex-devhost: %d/%d s", s, span.seconds);
  }
  if (span.progress) std::fprintf(stderr, "\n");
  if (ok && !Take(span, alerts, &end)) {
    *error = "tulmex-devhost or the testbed ended during the span";
    ok = false;
  }

  library.stop_thread();
  library.unregister_alert(tulmex_window_handle(window));
  ending = true;
  reader.join();
  tulmex_window_destroy(window);
  if (!ok) return false;

  const double seconds = std::chrono::duration<double>(end.when - start.when).count();
  figures->seconds = seconds;
  figures->host_percent = Percent(end.host - start.host, seconds);
  figures->testbed_percent = Percent(end.testbed - start.testbed, seconds);
  figures->status_host_percent = Percent(end.self - start.self, seconds);
  figures->status_requests = Grown(start.status_requests, end.status_requests);
  figures->empty_reaps = Grown(start.empty_reaps, end.empty_reaps);
  figures->alerts = end.alerts - start.alerts;
  return true;
}

}  // namespace bench
