// The status monitor of tulmex.dll under Wine, across processes: this process owns the alert
// window, a status host (status_host.cpp) runs the polling thread, and the product's USB driver is
// played by the resolver module (finding the device at \\.\TMXUSB) and the control path of the
// test USB driver (driver/usb_driver.c), whose answer this process sets between two poll cycles.
// The cycles run on the library's own clock (one poll interval is 1 s, 1.5 s after a miss), so
// each test here lasts a few seconds.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alert_window.h"
#include "child_process.h"
#include "resolver_log.h"
#include "tulmex/tulmex.h"
#include "usb_driver_client.h"
#include "varnod.h"

namespace {

using Post = std::pair<WPARAM, LPARAM>;

const Post kPresent{ALERT_DEVICE_PRESENT, 0};
const Post kAbsent{ALERT_DEVICE_ABSENT, 0};
constexpr char kDevice[] = "7A11:0300:MDL:TX-300=" USB_DRIVER_PATH;
// Generous bounds for one cycle's posts, for a machine under load; a test waits them out only
// when something is wrong.
constexpr DWORD kCycleLimit = 6000;

// One poll cycle as this test plays it: the answer the driver gives, and the posts expected
// after the cycle's ALERT_DEVICE_PRESENT.
struct Cycle {
  const char* what;
  std::vector<uint8_t> reply;
  bool refused;
  std::vector<Post> posts;
};

class StatusMonitorUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ECP driver's service runs too: startThread would otherwise wait 10 s for it to start.
    port_service_existed_ = wintest::QueryService("VARNOD").exists;
    ecp_service_existed_ = wintest::QueryService("Quendal").exists;
    ASSERT_TRUE(wintest::RunDriverService("VARNOD", wintest::BuiltPortDriver()));
    ASSERT_TRUE(wintest::RunDriverService("Quendal", wintest::BuiltEcpDriver()));
    ASSERT_TRUE(wintest::StartUsbDriver()) << wintest::BuiltUsbDriver();
    ASSERT_TRUE(wintest::ResetUsbDevice());
    ASSERT_NE(window_.handle(), nullptr) << GetLastError();
    ASSERT_NE(started_.handle(), nullptr);
    ASSERT_NE(stop_.handle(), nullptr);
  }
  void TearDown() override {
    if (host_ != nullptr) {
      SetEvent(stop_.handle());
      host_->Wait(10000);
      host_.reset();
    }
    if (!port_service_existed_) wintest::RemoveService("VARNOD");
    if (!ecp_service_existed_) wintest::RemoveService("Quendal");
    wintest::ResetUsbDevice();
  }

  // Starts the status host and waits until its polling thread runs.
  void StartHost(int check) {
    host_ = std::make_unique<wintest::ChildProcess>(
        wintest::ProgramBeside("tulmex_status_host.exe") + " " + window_.Argument() + " " +
        started_.name() + " " + stop_.name() + " " + std::to_string(check));
    ASSERT_TRUE(host_->started());
    ASSERT_EQ(WaitForSingleObject(started_.handle(), 10000), WAIT_OBJECT_0);
    started_tick_ = GetTickCount();
  }

  // Stops the polling thread; the host checks that stopThread returned 0 and that no polling
  // thread is left. A thread asked to stop during its wait still runs the cycle that the wait
  // ends in: the window may get the posts of that one cycle (`last_cycle`), nothing else.
  void StopHost(const std::vector<Post>& last_cycle) {
    SetEvent(stop_.handle());
    EXPECT_EQ(host_->Wait(10000), 0);
    host_.reset();
    std::vector<Post> late;
    wintest::Alert alert;
    while (window_.Next(0, &alert)) late.emplace_back(alert.wparam, alert.lparam);
    if (!late.empty()) {
      EXPECT_EQ(late, last_cycle);
    }
  }

  // The next post to the window, as (wParam, lParam); WM_DEVICE_ALERT is the only message.
  Post NextPost(DWORD limit, DWORD* tick = nullptr) {
    wintest::Alert alert{};
    if (!window_.Next(limit, &alert)) {
      ADD_FAILURE() << "no post within " << limit << " ms";
      return Post{0, 0};
    }
    EXPECT_EQ(alert.message, static_cast<UINT>(WM_DEVICE_ALERT));
    if (tick != nullptr) *tick = alert.tick;
    return Post{alert.wparam, alert.lparam};
  }

  // Plays the cycles in order with the device found. Each answer is set once the driver has
  // taken the previous cycle's request, a second before the cycle that is to meet it.
  void PlayFoundCycles(const std::vector<Cycle>& cycles) {
    wintest::Resolver resolver(kDevice);
    ASSERT_TRUE(wintest::SetUsbDevice(wintest::StatusAnswer(cycles[0].reply, cycles[0].refused)));
    UsbTestRecord record;
    ASSERT_TRUE(wintest::ReadUsbRecord(&record));
    ASSERT_NO_FATAL_FAILURE(StartHost(1));
    DWORD previous = started_tick_;
    for (size_t i = 0; i < cycles.size(); ++i) {
      SCOPED_TRACE(cycles[i].what);
      DWORD tick = 0;
      ASSERT_EQ(NextPost(kCycleLimit, &tick), kPresent);
      // One poll interval (1 s) since the last cycle, or since the start for the first; the
      // bound leaves room for a late wake-up of this process.
      EXPECT_GE(tick - previous, 800u);
      previous = tick;

      const unsigned long before = record.status_queries;
      ASSERT_TRUE(wintest::AwaitUsbRecord(
          [before](const UsbTestRecord& r) { return r.status_queries > before; }, kCycleLimit,
          &record));
      EXPECT_EQ(record.status_queries, before + 1);
      EXPECT_EQ(wintest::LastStatusRequest(record), wintest::StatusRequestBytes());
      EXPECT_EQ(record.status_output_size, 8u);
      if (i + 1 < cycles.size()) {
        ASSERT_TRUE(wintest::SetUsbDevice(
            wintest::StatusAnswer(cycles[i + 1].reply, cycles[i + 1].refused)));
      }
      for (const Post& expected : cycles[i].posts) EXPECT_EQ(NextPost(kCycleLimit), expected);
    }
    // The last cycle must end on a post, so that a stray one after it shows.
    ASSERT_FALSE(cycles.back().posts.empty());
    std::vector<Post> again{kPresent};
    again.insert(again.end(), cycles.back().posts.begin(), cycles.back().posts.end());
    StopHost(again);
    // Every cycle closed the control path it opened for its request.
    ASSERT_TRUE(wintest::ReadUsbRecord(&record));
    EXPECT_EQ(record.open_now[USB_PATH_CONTROL], 1u) << "only the record's own reading";
    EXPECT_GE(record.opens[USB_PATH_CONTROL], cycles.size());
  }

  wintest::AlertWindow window_;
  wintest::NamedEvent started_{"tulmex-test-started"}, stop_{"tulmex-test-stop"};
  std::unique_ptr<wintest::ChildProcess> host_;
  DWORD started_tick_ = 0;
  bool port_service_existed_ = false, ecp_service_existed_ = false;
};

const std::vector<uint8_t> kReply1 = {0x1B, 0x2A, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00};

// A cycle whose reply has a kind posts it, with status byte 3, after the presence; byte 7 does
// not count.
TEST_F(StatusMonitorUnderWine, EachCycleReportsPresenceThenTheKindOfItsReply) {
  PlayFoundCycles({
      {"reply 1", kReply1, false, {{ALERT_REPLY_1, 0x08}}},
      {"reply 2", {0x1B, 0xF3, 0x01, 0x07, 0x20, 0x00, 0x00, 0x00}, false, {{ALERT_REPLY_2, 0x07}}},
      {"a reply of no kind", {0x1B, 0x2A, 0x00, 0x08, 0x02, 0x01, 0x00, 0x00}, false, {}},
      {"reply 3", {0x1B, 0x2A, 0x00, 0x08, 0x03, 0x01, 0x00, 0x5A}, false, {{ALERT_REPLY_3, 0x08}}},
  });
}

// A request that fails, or a reply of no bytes, leaves the cycle with its presence alone; the
// monitor goes on reading.
TEST_F(StatusMonitorUnderWine, RefusedOrEmptyStatusPostsPresenceAlone) {
  PlayFoundCycles({
      {"refused", kReply1, true, {}},
      {"no bytes", {}, false, {}},
      {"reply 1 again", kReply1, false, {{ALERT_REPLY_1, 0x08}}},
  });
}

// Neither on USB nor on the parallel port: the first miss is kept quiet and makes the interval
// 1.5 s; every later one posts the absence.
TEST_F(StatusMonitorUnderWine, MissingDeviceIsReportedFromTheSecondMissOnEvery1500Ms) {
  wintest::Resolver resolver(nullptr);
  UsbTestRecord record;
  ASSERT_TRUE(wintest::ReadUsbRecord(&record));
  ASSERT_NO_FATAL_FAILURE(StartHost(0));

  DWORD first = 0, second = 0;
  ASSERT_EQ(NextPost(kCycleLimit, &first), kAbsent);
  // 1 s to the silent first cycle, then 1.5 s (2 s would mean the interval stayed at 1 s).
  EXPECT_GE(first - started_tick_, 2250u);
  ASSERT_EQ(NextPost(kCycleLimit, &second), kAbsent);
  EXPECT_GE(second - first, 1300u);
  StopHost({kAbsent});

  // No status request without a device.
  UsbTestRecord after;
  ASSERT_TRUE(wintest::ReadUsbRecord(&after));
  EXPECT_EQ(after.status_queries, record.status_queries);
}

}  // namespace
