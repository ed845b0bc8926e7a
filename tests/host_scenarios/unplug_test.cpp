// The device pulled out while a client has it open, and plugged in again, on either host.
#include <gtest/gtest.h>

#include <string>

#include "tests/host_scenarios/scenario_fixture.h"

namespace {

using hwhost::kTarget;

using Unplug = hwhost::Scenario;

// The open client's transfers fail at once with the device's absence and its close goes through;
// opens find no device meanwhile. Plugged in again, the device is found (at a new address on
// USB) and the same client works on it.
TEST_P(Unplug, WhileOpenThenReplug) {
  auto& client = Client(TULMEX_TRANSPORT_PROBE, "unplug");
  ASSERT_EQ(client.Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  EXPECT_EQ(client.Ask("write 01"), "ok 1 1");
  EXPECT_EQ(client.Ask("read 1"), "ok 1 1 01");
  ASSERT_TRUE(device_->Unplug());
  EXPECT_EQ(client.Ask("write 02").rfind("ok 0", 0), 0u);
  EXPECT_EQ(client.Ask("read 1"), "ok 1167 0 -");
  EXPECT_EQ(client.Ask("close 3").rfind("ok ", 0), 0u);
  client.Ask("opens");
  EXPECT_EQ(client.Ask(std::string("open 2 3 ") + kTarget), "ok 0") << client.Ask("opens");
  EXPECT_TRUE(systest::AwaitAnswer(root_.path(), "handles", "0"));

  ASSERT_TRUE(device_->Plug());
  client.Ask("opens");
  EXPECT_EQ(client.Ask(std::string("open 2 3 ") + kTarget), "ok 1") << client.Ask("opens");
  EXPECT_EQ(client.Ask("write 03"), "ok 1 1");
  EXPECT_EQ(client.Ask("read 1"), "ok 1 1 03");
  EXPECT_EQ(client.Ask("close 3"), "ok 1");
  EXPECT_EQ(device_->Received(), (std::vector<std::string>{"01", "03"}));
}

HWHOST_ON_BOTH_HOSTS(Unplug);

}  // namespace
