// devmon watch: a status host. It checks for the device, registers an alert window, starts the
// status monitor and prints every alert as it arrives, until Ctrl-C or the time given.
#include <sys/time.h>

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "alert_reach.h"
#include "commands.h"
#include "devmon.h"
#include "error_text.h"
#include "json_writer.h"
#include "missing_module.h"

namespace devmon {
namespace {

// The end of a watch stopped before its status monitor was started.
int Stopped(TulmexHostWindow* window, std::FILE* said) {
  std::fprintf(said, "stopped by %s\n", StopSignalName().c_str());
  if (window != nullptr) GiveBackWindow(window, said);
  std::fflush(said);
  return 0;
}

// Stops the polling threads and gives back the window.
void StopMonitor(TulmexHostWindow* window, std::FILE* said) {
  {
    const Progress progress("stopping the status monitor",
                            "the polling thread to end its interval (up to " +
                                SecondsText(PollInterval() / 1000.0) +
                                ") and the poll cycle in progress",
                            -1);
    stopThread();
  }
  GiveBackWindow(window, said);
}

}  // namespace

// Shows device alerts live, one line each, with the time, the code's name, the raw lParam and its
// meaning. WatchCommand checks for the device, registers an alert window, starts the monitor and
// then waits on the window's descriptor, while the text helpers format what arrives. The window
// has to be registered before startThread so that the first alert has somewhere to go. On the way
// out the monitor is told to stop before the window is unregistered and destroyed. A device
// missing at the start is only reported, and watching goes on.
std::string ClockText() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char text[32];
  // tv_usec / 1000 drops the rest below a millisecond: 45678 microseconds print as .045.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  return text;
}

std::string IsoTimeText() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return IsoTimeTextAt(tv.tv_sec, static_cast<int>(tv.tv_usec / 1000));
}

std::string IsoTimeTextAt(time_t seconds, int ms) {
  tm local{};
  localtime_r(&seconds, &local);
  char date[32], offset[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // "+0100"
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date, ms, offset, offset + 3);
  return text;
}

std::string AlertText(uint32_t code, int32_t lparam) {
  char value[64];
  switch (code) {
    case ALERT_DEVICE_PRESENT:
      std::snprintf(value, sizeof value, "%s",
                    lparam == 0 ? "device found" : "device found on the parallel port");
      break;
    case ALERT_DEVICE_ABSENT:
      std::snprintf(value, sizeof value, "device not found");
      break;
    case ALERT_REPLY_1:
      // The same code serves a status reply and the notice from QuickScan; only the mark in lParam
      // tells them apart.
      if (lparam == QUICKSCAN_MARK) {
        std::snprintf(value, sizeof value, "quick-scan settings written");
      } else {
        std::snprintf(value, sizeof value, "status reply 1 (1B 2A 00 08 01 01 00)");
      }
      break;
    case ALERT_REPLY_2:
      // Only the low byte is shown, and the cast to unsigned keeps a negative lParam well defined:
      // 0x1A3 prints as 0xA3 and -1 as 0xFF.
      std::snprintf(value, sizeof value, "status reply 2 (1B F3 01), code 0x%02" PRIx32,
                    static_cast<uint32_t>(lparam) & 0xFF);
      break;
    case ALERT_REPLY_3:
      std::snprintf(value, sizeof value, "status reply 3 (1B 2A 00 08 03 01 00)");
      break;
    default:
      std::snprintf(value, sizeof value, "not an alert code of the library");
      break;
  }
  return value;
}

std::string AlertName(uint32_t code) {
  switch (code) {
    case ALERT_DEVICE_PRESENT:
      return "ALERT_DEVICE_PRESENT";
    case ALERT_DEVICE_ABSENT:
      return "ALERT_DEVICE_ABSENT";
    case ALERT_REPLY_1:
      return "ALERT_REPLY_1";
    case ALERT_REPLY_2:
      return "ALERT_REPLY_2";
    case ALERT_REPLY_3:
      return "ALERT_REPLY_3";
    default: {
      char text[16];
      // The width is a minimum of four digits, so 0x12 prints as "0x0012". The longest result, 0x
      // and eight digits with the terminator, takes 11 of the 16 bytes.
      std::snprintf(text, sizeof text, "0x%04" PRIx32, code);
      return text;
    }
  }
}

int WatchCommand(const WatchOptions& o) {
  // With --json stdout carries only the alerts.
  std::FILE* said = o.json ? stderr : stdout;
  // Caught before anything is taken: a stop at any step gives back what the steps before took.
  CatchStopSignals();
  const int32_t found = DeviceCheck(o.match.c_str(), o.vendor_id, o.product_id, o.usb_only ? 1 : 0);
  std::fprintf(said, "DeviceCheck(\"%s\", 0x%04x, 0x%04x, %d): %s\n", o.match.c_str(), o.vendor_id,
               o.product_id, o.usb_only ? 1 : 0,
               found != 0 ? "the device can be reached" : "the device cannot be reached now");
  if (found == 0) {
    std::fflush(said);
    std::fprintf(stderr, "devmon: watch check: %s\n", LastErrorText().c_str());
    SayIfResolverMissing("watch");
  }
  std::fflush(said);
  if (StopRequested()) return Stopped(nullptr, said);
  uint8_t previous = 0;
  TulmexHostWindow* window = RegisteredWindow(&previous, said);
  if (window == nullptr) return kExitFailed;
  if (StopRequested()) return Stopped(window, said);
  const TulmexWindow handle = tulmex_window_handle(window);
  if (GetRegisterAlet() != handle) {
    std::fflush(said);
    std::fprintf(stderr,
                 "devmon: watch: the registered window is %s, not this watch's %s (another "
                 "process registered since): no alert can reach this program; run the watch "
                 "again once that process is done\n",
                 HandleText(GetRegisterAlet()).c_str(), HandleText(handle).c_str());
    GiveBackWindow(window, said);
    return kExitFailed;
  }
  if (previous != OWNER_NONE && previous != OWNER_MONITOR)
    std::fprintf(said, "the port is held by %s: the monitor polls once it is given back\n",
                 OwnerText(previous).c_str());
  std::set<long> threads;
  const bool listed = ThreadIds(&threads);
  const int32_t started = startThread();
  std::fprintf(said,
               "startThread returned %d: it does so whether or not a polling thread could "
               "start\n",
               started);
  std::fflush(said);
  std::string why;
  if (!PollingThreadRuns(listed ? &threads : nullptr, &why) || !PostsReach(handle, &why)) {
    std::fprintf(stderr, "devmon: watch: no alert can reach this program: %s\n", why.c_str());
    StopMonitor(window, said);
    return kExitFailed;
  }
  std::fprintf(said,
               "a polling thread runs; an alert a poll interval (1 s, 1.5 s while the device is "
               "missing)%s\n",
               o.for_ms >= 0 ? "" : "; Ctrl-C stops");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.for_ms);
  const int fd = tulmex_window_fd(window);
  while (WaitReadable(fd, end, o.for_ms < 0)) {
    TulmexMessage m{};
    while (tulmex_window_receive(window, 0, &m) == 1) {
      if (m.message != WM_DEVICE_ALERT) continue;
      if (o.json) {
        JsonWriter out;
        out.BeginObject().Key("time").Text(IsoTimeText()).Key("code").Number(m.wparam);
        out.Key("name").Text(AlertName(m.wparam)).Key("lparam").Number(m.lparam);
        PrintJsonLine(out.Key("meaning").Text(AlertText(m.wparam, m.lparam)).EndObject());
        continue;
      }
      std::printf("%s  %-20s lParam %-5" PRId32 " %s\n", ClockText().c_str(),
                  AlertName(m.wparam).c_str(), m.lparam, AlertText(m.wparam, m.lparam).c_str());
      std::fflush(stdout);
    }
  }
  if (StopRequested()) std::fprintf(said, "stopped by %s\n", StopSignalName().c_str());
  std::fflush(said);
  StopMonitor(window, said);
  return 0;
}

}  // namespace devmon
