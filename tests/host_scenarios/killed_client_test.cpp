// A client killed with the driver pipes open, on either host: its handles close in the host with
// its connection, its hold on the device goes with them, and the next client is served at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host_scenarios/scenario_fixture.h"

namespace {

using hwhost::kTarget;

using KilledClient = hwhost::Scenario;

TEST_P(KilledClient, ItsClaimGoesWithIt) {
  auto& killed = Client(TULMEX_SYSTEM_CLIENT, "killed");
  ASSERT_EQ(killed.Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  EXPECT_EQ(killed.Ask("write 0a0b"), "ok 1 2");
  EXPECT_EQ(killed.Ask("read 2"), "ok 1 2 0a0b");
  EXPECT_NE(Ask("handles"), "0");
  EXPECT_FALSE(device_->OthersCanClaim()) << "the open pipes hold the device";

  killed.Kill();
  EXPECT_TRUE(systest::AwaitAnswer(root_.path(), "handles", "0"));
  EXPECT_TRUE(device_->OthersCanClaim());

  // The library's open goes through at its first try.
  auto& next = Client(TULMEX_TRANSPORT_PROBE, "next");
  EXPECT_EQ(next.Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  const std::string opens = next.Ask("opens");
  EXPECT_EQ(opens.rfind("ok ", 0), 0u) << opens;
  EXPECT_EQ(opens.find("|32"), std::string::npos) << opens;
  EXPECT_EQ(next.Ask("write 0c0d"), "ok 1 2");
  EXPECT_EQ(next.Ask("read 2"), "ok 1 2 0c0d");
  EXPECT_EQ(next.Ask("close 3"), "ok 1");
  const std::vector<std::string> received = device_->Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), "0a0b");
  EXPECT_EQ(received.back(), "0c0d");
}

HWHOST_ON_BOTH_HOSTS(KilledClient);

}  // namespace
