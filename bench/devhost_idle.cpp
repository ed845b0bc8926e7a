// How the emulation's cost is taken out of the idle figure. Under umockdev every device call of
// libusb (open's capability query, the kernel driver query, claim, release, each URB's submit and
// reap) is a round trip on umockdev's socket to the testbed, made from inside the caller's
// process, and the device node polls ready at all times, so a thread that runs libusb's events
// while a transfer is pending reaps in a loop until it ends. Real hardware has neither cost, and
// a host's idle CPU under the emulation holds them for every status pass.
//
// So a direct libusb client in this process makes, once a second, the same device calls the host
// makes for one pass (bench/usb_round_trips.h: DirectStatusPass), under the same preload and
// testbed, half-way between two of the host's passes so that the two never hold the interface at
// once and both see the same machine over the same span. The CPU its thread spends in those
// passes is what those calls cost here; the host's CPU less that is what the host itself adds
// (its socket requests, threads and locks), which is what real hardware would leave of the
// figure, and that difference is bound. It is an upper bound still: the preload wraps the host's
// own socket calls as well. The host's CPU as measured and the testbed's (which serves both) are
// printed beside it, and the device's count of empty reaps, so that a host that waits in libusb
// while idle shows as thousands a second.
#include "bench/devhost_idle.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "bench/usb_round_trips.h"
#include "testbed/control_link.h"
#include "testbed/cpu_time.h"
#include "tulmex/host.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstAlertWait = std::chrono::seconds(15);
// From the status host's alert to the direct client's pass: half the status host's period.
constexpr auto kHalfPeriod = std::chrono::milliseconds(500);
// The direct client passes without waiting for an alert past this, so that it keeps its rate
// while the status host is slow to post one.
constexpr auto kLongestAlertGap = std::chrono::milliseconds(1500);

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

// The CPU this thread has spent, in nanoseconds (the scheduler's accounting, as CpuNanoseconds
// reads it for the other processes).
int64_t ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A counter's growth; the count since then when someone cleared the device's log meanwhile.
uint64_t Grown(uint64_t before, uint64_t after) { return after >= before ? after - before : after; }

// What the status host's alert reader and the direct client share.
struct Shared {
  std::mutex mu;
  std::condition_variable changed;  // an alert came, or the span ends
  uint64_t alerts = 0;
  bool ending = false;
  // The direct client's: its passes and the CPU its thread spent in them.
  uint64_t baseline_passes = 0;
  int64_t baseline_cpu = 0;
  std::string baseline_failed;
};

// The direct client: one status pass half a period after each of the status host's alerts (the
// alerts of one pass come together, and those that come during the wait or the pass belong to
// the pass just passed).
void RunBaseline(const IdleSpan& span, Shared* shared) {
  std::unique_lock<std::mutex> lock(shared->mu);
  uint64_t seen = shared->alerts;
  while (!shared->ending) {
    shared->changed.wait_for(lock, kLongestAlertGap,
                             [&] { return shared->ending || shared->alerts != seen; });
    if (shared->changed.wait_for(lock, kHalfPeriod, [&] { return shared->ending; })) break;
    lock.unlock();
    const int64_t before = ThreadCpu();
    const std::string failed = DirectStatusPass(span.device, span.printer, span.status_timeout_ms);
    const int64_t spent = ThreadCpu() - before;
    lock.lock();
    seen = shared->alerts;
    ++shared->baseline_passes;
    shared->baseline_cpu += spent;
    if (!failed.empty() && shared->baseline_failed.empty()) shared->baseline_failed = failed;
  }
}

struct Sample {
  Clock::time_point when;
  int64_t host = 0, baseline = 0, testbed = 0, self = 0;  // CPU nanoseconds
  uint64_t status_requests = 0, empty_reaps = 0, alerts = 0, baseline_passes = 0;
};

bool Take(const IdleSpan& span, Shared& shared, Sample* s) {
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    s->alerts = shared.alerts;
    s->baseline_passes = shared.baseline_passes;
    s->baseline = shared.baseline_cpu;
  }
  s->when = Clock::now();
  s->host = hwtest::CpuNanoseconds(span.host);
  s->testbed = hwtest::CpuNanoseconds(span.testbed);
  s->self = hwtest::CpuNanoseconds(getpid());
  return s->host >= 0 && s->testbed >= 0 && s->self >= 0 &&
         Stats(span.control, &s->status_requests, &s->empty_reaps);
}

double Percent(int64_t nanoseconds, double seconds) {
  return 100.0 * static_cast<double>(nanoseconds) / 1e9 / seconds;
}

}  // namespace

bool MeasureIdle(const LibraryExports& library, const IdleSpan& span, IdleFigures* figures,
                 std::string* error) {
  if (span.device == nullptr || span.printer.number < 0) {
    *error = "the direct client has no printer interface on the emulated device";
    return false;
  }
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
  Shared shared;
  std::atomic<bool> ending{false};
  std::thread reader([&] {
    TulmexMessage m{};
    while (!ending) {
      if (tulmex_window_receive(window, 100, &m) != 1 || m.message != WM_DEVICE_ALERT) continue;
      std::lock_guard<std::mutex> lock(shared.mu);
      ++shared.alerts;
      shared.changed.notify_all();
    }
  });
  library.register_alert(tulmex_window_handle(window));
  library.start_thread();

  bool ok = true;
  const Clock::time_point first_wait = Clock::now() + kFirstAlertWait;
  std::thread baseline;
  {
    std::unique_lock<std::mutex> lock(shared.mu);
    ok = shared.changed.wait_until(lock, first_wait, [&] { return shared.alerts > 0; });
  }
  if (!ok) {
    *error = "the status host got no alert within 15 s: its passes do not reach the device";
  } else {
    baseline = std::thread(RunBaseline, std::cref(span), &shared);
  }
  Sample start, end;
  if (ok && !Take(span, shared, &start)) {
    *error = "the CPU of tulmex-devhost or the testbed, or the testbed's counters, cannot be read";
    ok = false;
  }
  for (int s = 1; ok && s <= span.seconds; ++s) {
    std::this_thread::sleep_until(start.when + std::chrono::seconds(s));
    if (span.progress) std::fprintf(stderr, "\ridle tulmex-devhost: %d/%d s", s, span.seconds);
  }
  if (span.progress) std::fprintf(stderr, "\n");
  if (ok && !Take(span, shared, &end)) {
    *error = "tulmex-devhost or the testbed ended during the span";
    ok = false;
  }

  {
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.ending = true;
    shared.changed.notify_all();
  }
  if (baseline.joinable()) baseline.join();
  library.stop_thread();
  library.unregister_alert(tulmex_window_handle(window));
  ending = true;
  reader.join();
  tulmex_window_destroy(window);
  if (ok && !shared.baseline_failed.empty()) {
    *error = "a status pass of the direct libusb client failed: " + shared.baseline_failed;
    ok = false;
  }
  if (ok && end.baseline_passes == start.baseline_passes) {
    *error = "the direct libusb client made no status pass during the span";
    ok = false;
  }
  if (!ok) return false;

  const double seconds = std::chrono::duration<double>(end.when - start.when).count();
  figures->seconds = seconds;
  figures->host_percent = Percent(end.host - start.host, seconds);
  figures->baseline_percent = Percent(end.baseline - start.baseline, seconds);
  figures->own_percent = figures->host_percent - figures->baseline_percent;
  figures->testbed_percent = Percent(end.testbed - start.testbed, seconds);
  figures->status_host_percent =
      Percent((end.self - start.self) - (end.baseline - start.baseline), seconds);
  figures->status_requests = Grown(start.status_requests, end.status_requests);
  figures->baseline_passes = end.baseline_passes - start.baseline_passes;
  figures->empty_reaps = Grown(start.empty_reaps, end.empty_reaps);
  figures->alerts = end.alerts - start.alerts;
  return true;
}

}  // namespace bench
