// A device host at its limits: more connections than it serves, no descriptor left, frames that
// announce more than they send. It refuses what it cannot take at once, does not spin, stays
// bounded in memory and serves its well-behaved clients meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "tests/support/devsim_process.h"
#include "tests/support/host_flood.h"
#include "tests/support/temp_folder.h"

namespace {

namespace wire = tmx::wire;
using systest::Greeting;
using systest::RawClient;

// Bounds, generous beside what the faults they catch cost (a spinning accept loop burns the whole
// window; a frame buffer made whole costs 1.1 MB a connection).
constexpr double kLongestCallMs = 1000;
constexpr int kIdleWindowMs = 300;
constexpr double kIdleCpuMs = 100;

class HostLimitsTest : public ::testing::Test {
 protected:
  std::string Socket() const { return folder_.path() + "/devhost"; }
  // The processor time the host uses while the test waits a while.
  double CpuOverIdleWindow() const {
    const double before = systest::UseOf(host_.pid()).cpu_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWindowMs));
    return systest::UseOf(host_.pid()).cpu_ms - before;
  }
  // Whether a new client is greeted, trying again for a while: finished connections are closed
  // on the host's own time.
  bool NewClientServed() const {
    const auto deadline = systest::Clock::now() + std::chrono::seconds(5);
    while (systest::Clock::now() < deadline) {
      RawClient client(Socket());
      wire::Writer hello = systest::Hello();
      if (client.connected() && client.Send(hello) &&
          systest::GreetingOf(client, 2000) == Greeting::kAnswered)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Whether the host's open descriptors come down to `files` within a while: finished
  // connections are closed on the host's own time.
  bool FilesComeDownTo(int files) const {
    const auto deadline = systest::Clock::now() + std::chrono::seconds(5);
    while (systest::OpenFiles(host_.pid()) > files && systest::Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return systest::OpenFiles(host_.pid()) <= files;
  }

  systest::TempFolder folder_;
  systest::DevsimProcess host_;
};

TEST_F(HostLimitsTest, ConnectionsPastTheCapAreRefusedAtOnceAndTheServedOnesGoOn) {
  constexpr size_t kCap = 20;
  ASSERT_TRUE(host_.Start(TULMEX_DEVSIM, folder_.path(), {"--max-connections", "20"}));
  systest::SteadyClient steady;
  ASSERT_TRUE(steady.Start(Socket()));
  const int files_before = systest::OpenFiles(host_.pid());

  auto served = systest::Connect(Socket(), kCap - 1, systest::Hello().Finish());
  const systest::Greetings to_cap = systest::GreetingsOf(served, 5000);
  EXPECT_EQ(to_cap.answered, kCap - 1);

  auto flood = systest::Connect(Socket(), 100, systest::Hello().Finish());
  const systest::Greetings past_cap = systest::GreetingsOf(flood, 5000);
  EXPECT_EQ(past_cap.refused, 100u)
      << past_cap.answered << " answered, " << past_cap.nothing << " without a word";
  if (past_cap.refused == flood.size()) {
    for (auto& client : flood) EXPECT_TRUE(client->Ended(2000));
  }
  EXPECT_LT(CpuOverIdleWindow(), kIdleCpuMs);
  EXPECT_GE(steady.calls(), 10);
  const double longest = steady.Stop();
  EXPECT_GE(longest, 0) << "the well-behaved client's call failed";
  EXPECT_LT(longest, kLongestCallMs);

  // Released connections are closed and their threads ended without another connection coming.
  served.clear();
  flood.clear();
  EXPECT_TRUE(FilesComeDownTo(files_before))
      << systest::OpenFiles(host_.pid()) << " descriptors open, " << files_before
      << " before: finished connections left open";
  EXPECT_TRUE(NewClientServed());
}

TEST_F(HostLimitsTest, AtTheDescriptorLimitTheHostRefusesDoesNotSpinAndRecovers) {
  ASSERT_TRUE(host_.StartWithFiles(TULMEX_DEVSIM, folder_.path(), {}, 40));
  systest::SteadyClient steady;
  ASSERT_TRUE(steady.Start(Socket()));
  // A client served to its end before the flood. Under the undefined-behaviour sanitizer the
  // first check of an object's type reads its vtable through a pipe the host could not make at
  // its descriptor limit (and reports the object as broken), so that the checks of a
  // connection's end are made once here.
  const int files = systest::OpenFiles(host_.pid());
  ASSERT_TRUE(NewClientServed());
  ASSERT_TRUE(FilesComeDownTo(files));

  // Two descriptors a connection: some 15 fit, the rest find none.
  auto flood = systest::Connect(Socket(), 60, systest::Hello().Finish());
  const systest::Greetings g = systest::GreetingsOf(flood, 5000);
  EXPECT_GT(g.answered, 5u);
  EXPECT_GT(g.refused, 20u);
  EXPECT_EQ(g.nothing, 0u) << "clients left waiting at the descriptor limit";
  EXPECT_LT(CpuOverIdleWindow(), kIdleCpuMs);
  const double longest = steady.Stop();
  EXPECT_GE(longest, 0) << "the well-behaved client's call failed";
  EXPECT_LT(longest, kLongestCallMs);

  flood.clear();
  EXPECT_TRUE(NewClientServed());
}

TEST_F(HostLimitsTest, AFrameSizeFloodPastTheCapTakesAThreadOnlyForEachConnectionServed) {
  constexpr long kCap = 50;
  ASSERT_TRUE(host_.Start(TULMEX_DEVSIM, folder_.path(), {"--max-connections", "50"}));
  systest::SteadyClient steady;
  ASSERT_TRUE(steady.Start(Socket()));
  const systest::ProcessUse idle = systest::UseOf(host_.pid());

  auto flood = systest::Connect(Socket(), 300, systest::LargestFrameStart(112));
  ASSERT_TRUE(systest::AllRead(flood, 5000));
  const systest::ProcessUse flooded = systest::UseOf(host_.pid());
  const double longest = steady.Stop();

  // The steady client's thread is among the idle ones and its connection among the cap's; a few
  // more are room for threads the simulator may start on its own.
  EXPECT_LE(flooded.threads, idle.threads + kCap + 10) << "idle " << idle.threads << " threads";
  EXPECT_GE(longest, 0) << "the well-behaved client's call failed";
  EXPECT_LT(longest, kLongestCallMs);
  flood.clear();
  EXPECT_TRUE(NewClientServed());
}

// Many connections each sending the start of a frame that announces the largest size, a little
// more than a connection's first buffer: the host holds about what came, by its own count, and
// gives it back as they go.
TEST(HostFrameFlood, FramesAnnouncingTheLargestSizeCostWhatTheySend) {
  systest::TempFolder folder;
  tmx::devhost::Machine machine;
  tmx::devhost::DeviceHost host(machine, folder.path());
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;

  constexpr size_t kClients = 100, kSent = size_t{8} * 1024;
  auto flood = systest::Connect(host.SocketPath(), kClients, systest::LargestFrameStart(kSent));
  ASSERT_TRUE(systest::AllRead(flood, 5000));
  // A buffer grows at most to twice what came; a whole frame's would be 1.1 MB each.
  EXPECT_LE(host.HeldBytes(), kClients * 2 * kSent);
  size_t closed = 0;
  for (auto& client : flood) closed += client->Ended(0) ? 1 : 0;
  EXPECT_EQ(closed, 0u) << "connections closed for memory they did not hold";

  flood.clear();
  const auto deadline = systest::Clock::now() + std::chrono::seconds(5);
  while (host.HeldBytes() != 0 && systest::Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host.HeldBytes(), 0u);
}

// What one connection and all of them may hold, on a host in this process with small bounds.
class HostMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmx::devhost::HostLimits limits;
    limits.connection_bytes = size_t{64} * 1024;
    limits.total_bytes = size_t{96} * 1024;
    host_.SetLimits(limits);
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }
  // A frame of `size` bytes after its size field: a question nobody asks, answered ok 0.
  static std::vector<uint8_t> LongQuestion(size_t size) {
    wire::Writer ask(3, wire::kAsk);
    ask.Text(std::string(size - wire::kHeaderRest - 4, 'q'));
    return ask.Finish();
  }
  static bool Answered(RawClient& client) {
    systest::Frame frame;
    return client.Receive(&frame, 5000) && frame.header.type == (wire::kAsk | wire::kAnswer);
  }

  systest::TempFolder folder_;
  tmx::devhost::Machine machine_;
  tmx::devhost::DeviceHost host_{machine_, folder_.path()};
};

TEST_F(HostMemoryTest, AConnectionOverItsBoundIsClosedAndOneWithinItIsServed) {
  RawClient within(host_.SocketPath());
  ASSERT_TRUE(within.SendBytes(LongQuestion(size_t{40} * 1024)));
  EXPECT_TRUE(Answered(within));

  RawClient over(host_.SocketPath());
  std::vector<uint8_t> start = systest::LargestFrameStart(size_t{100} * 1024);
  ASSERT_TRUE(over.SendBytes(start));
  EXPECT_TRUE(over.Ended(5000));
}

TEST_F(HostMemoryTest, AllConnectionsTogetherAreBoundAndWhatAClosedOneHeldIsGivenBack) {
  // Each holds 60 KiB, within its own bound; two are more than the host's.
  const std::vector<uint8_t> start = systest::LargestFrameStart(size_t{60} * 1024);
  auto first = std::make_unique<RawClient>(host_.SocketPath());
  auto second = std::make_unique<RawClient>(host_.SocketPath());
  ASSERT_TRUE(first->SendBytes(start));
  ASSERT_TRUE(second->SendBytes(start));
  // The one read second is closed, whichever it is.
  const auto deadline = systest::Clock::now() + std::chrono::seconds(5);
  bool first_ended = false, second_ended = false;
  while (!first_ended && !second_ended && systest::Clock::now() < deadline) {
    first_ended = first->Ended(10);
    second_ended = second->Ended(10);
  }
  ASSERT_NE(first_ended, second_ended);
  std::unique_ptr<RawClient>& survivor = first_ended ? second : first;
  EXPECT_FALSE(survivor->Ended(100));

  // Once the survivor goes, what it held is the host's again: a frame as large is served.
  survivor.reset();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawClient next(host_.SocketPath());
    served = next.SendBytes(LongQuestion(size_t{60} * 1024)) && Answered(next);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

}  // namespace
