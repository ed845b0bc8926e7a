// The status monitor of tulmex.dll on the parallel port under Wine: a status host (a
// tulmex_parallel_client.exe process) polls the printer of the ECP driver Quendal.sys and posts
// to a window of this process; the test changes the printer between two poll cycles.
//
// Each cycle begins with one device ID size request, so the driver's count of them numbers the
// cycles; every post is put down to the cycle whose number the driver shows when the post is
// taken from the queue. The cycles run on the library's own clock (1 s, or 1.5 s after a miss).
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alert_window.h"
#include "parallel_scenario.h"
#include "tulmex/tulmex.h"

namespace {

using Post = std::pair<WPARAM, LPARAM>;

Post Present(LPARAM value) { return {ALERT_DEVICE_PRESENT, value}; }
const Post kAbsent{ALERT_DEVICE_ABSENT, 0};

// Generous bounds for one cycle, for a machine under load; waited out only when something is
// wrong.
constexpr DWORD kCycleLimit = 6000;

struct Cycle {
  const char* what;
  std::optional<wintest::Printer> change;  // the printer from this cycle on
  std::vector<Post> posts;
};

class ParallelStatus : public wintest::ParallelScenario {
 protected:
  void TearDown() override {
    if (host_ != nullptr) {
      stop_.Set();
      EXPECT_EQ(host_->Wait(10000), 0);
    }
    wintest::ParallelScenario::TearDown();
  }

  // Starts the status host; `check` is what its DeviceCheck is to return.
  void StartHost(const char* version, int check) {
    ASSERT_NO_FATAL_FAILURE(wintest::SetClientVersion(version));
    ASSERT_NE(window_.handle(), nullptr);
    host_ = std::make_unique<wintest::ChildProcess>(wintest::ClientLine(
        {"interface=0", "check=" + std::to_string(check), "register:" + window_.Argument() + "=0",
         "start=1", "signal:" + started_.name(), "wait:" + stop_.name(), "stop=0",
         "unregister:" + window_.Argument()}));
    ASSERT_TRUE(host_->started());
    ASSERT_TRUE(started_.Wait(15000));
    // The first cycle comes a poll interval after the start: what the check did is forgotten.
    ASSERT_TRUE(wintest::ClearRecord());
  }

  // Takes the posts as they come, each with the cycle the driver has reached, until `cycles`
  // cycles have begun and `posts` posts of the last one have come, or the limit passed.
  bool Pump(unsigned long cycles, size_t posts) {
    const DWORD start = GetTickCount();
    auto record = std::make_unique<EcpTestRecord>();
    for (;;) {
      wintest::Alert alert{};
      const bool took = window_.Next(5, &alert);
      if (wintest::ReadRecord(record.get()))
        cycle_ = wintest::CountEvents(*record, ECP_EVENT_ID_SIZE);
      if (took) {
        EXPECT_EQ(alert.message, static_cast<UINT>(WM_DEVICE_ALERT));
        seen_.push_back({cycle_, Post{alert.wparam, alert.lparam}});
      }
      size_t of_last = 0;
      for (const auto& seen : seen_)
        if (seen.first == cycles) ++of_last;
      if (cycle_ >= cycles && of_last >= posts) return true;
      if (GetTickCount() - start >= cycles * kCycleLimit) return false;
    }
  }

  // Plays the cycles in order from the host's first one: each change is made once the cycle
  // before has posted what it was to post; a cycle that posts nothing is over once the next one
  // has begun, so no change can follow it.
  void Play(const std::vector<Cycle>& cycles) {
    for (size_t i = 0; i < cycles.size(); ++i) {
      ASSERT_FALSE(i > 0 && cycles[i - 1].posts.empty() && cycles[i].change)
          << cycles[i].what << ": a change after a quiet cycle would come too late";
      if (cycles[i].change) {
        ASSERT_TRUE(wintest::SetPrinter(*cycles[i].change));
      }
      const size_t wanted = cycles[i].posts.size();
      ASSERT_TRUE(Pump(i + 1, wanted)) << cycles[i].what << ": " << cycle_ << " cycles";
      if (wanted == 0) {
        ASSERT_TRUE(Pump(i + 2, 0)) << cycles[i].what << ": no next cycle";
      }
    }
    for (size_t i = 0; i < cycles.size(); ++i) {
      SCOPED_TRACE(cycles[i].what);
      std::vector<Post> posts;
      for (const auto& seen : seen_)
        if (seen.first == i + 1) posts.push_back(seen.second);
      EXPECT_EQ(posts, cycles[i].posts);
    }
    for (const auto& seen : seen_) {
      EXPECT_GE(seen.first, 1u) << "a post before the first cycle: 0x" << std::hex
                                << seen.second.first;
    }
  }

  wintest::AlertWindow window_;
  wintest::ScenarioEvent started_{"started"}, stop_{"stop"};
  std::unique_ptr<wintest::ChildProcess> host_;
  std::vector<std::pair<unsigned long, Post>> seen_;
  unsigned long cycle_ = 0;
};

// On XP (USB first, then the parallel port; no USB device here): a "DEVMON:" field gives the
// status without a port read, else the port's status read gives it; each kind is posted after
// the presence, with status byte 3.
TEST_F(ParallelStatus, EachCycleReportsThePrinterAndItsStatus) {
  wintest::Printer devmon = printer_;
  devmon.id = std::string("MFG:Test;MDL:TX-300;DEVMON:") + "\x1b\xf3\x01\x07";
  devmon.status = wintest::kStatus3;  // what a port read would have found instead
  wintest::Printer kind3 = printer_;
  kind3.status = wintest::kStatus3;
  wintest::Printer refused = printer_;
  refused.refusals = ECP_REFUSE_STATUS;
  wintest::Printer short_status = printer_;
  short_status.status = std::string("\x1b\xf3\x01", 3);
  wintest::Printer other = printer_;
  other.id = "MFG:Test;MDL:TX-301;";
  ASSERT_TRUE(wintest::SetPrinter(devmon));
  ASSERT_NO_FATAL_FAILURE(StartHost("winxp", 1));
  Play({
      {"DEVMON status", std::nullopt, {Present(7), {ALERT_REPLY_2, 7}}},
      {"the port's status, kind 1", printer_, {Present(8), {ALERT_REPLY_1, 8}}},
      {"kind 3", kind3, {Present(8), {ALERT_REPLY_3, 8}}},
      {"status refused", refused, {Present(0)}},
      {"three status bytes", short_status, {Present(0), {ALERT_REPLY_2, 0}}},
      {"another printer: the first miss is quiet", other, {}},
      {"then absent", std::nullopt, {kAbsent}},
      {"back", printer_, {Present(8), {ALERT_REPLY_1, 8}}},
  });
}

// On NT4 (the parallel port only), a printer missing from the start: the first miss is quiet,
// every later one is posted; found again, and missed again, the first miss is quiet again.
TEST_F(ParallelStatus, MissingPrinterIsReportedFromTheSecondMiss) {
  wintest::Printer unplugged;
  unplugged.connected = false;
  ASSERT_TRUE(wintest::SetPrinter(unplugged));
  ASSERT_NO_FATAL_FAILURE(StartHost("nt40", 0));
  Play({
      {"first miss", std::nullopt, {}},
      {"second miss", std::nullopt, {kAbsent}},
      {"third miss", std::nullopt, {kAbsent}},
      {"plugged", printer_, {Present(8), {ALERT_REPLY_1, 8}}},
      {"unplugged: quiet again", unplugged, {}},
      {"missed again", std::nullopt, {kAbsent}},
  });
}

}  // namespace
