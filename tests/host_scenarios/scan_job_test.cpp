// The scan job across processes on either host: the driver pipes one client after the other, the
// status request on the control path, and the still-image device.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/host_scenarios/scenario_fixture.h"

namespace {

using hwhost::kCheck;
using hwhost::kTarget;

using ScanJob = hwhost::Scenario;

// Each client sees its own bytes come back, the device took exactly what was written, and the
// first client's hold on the device is gone when the second opens.
TEST_P(ScanJob, OverThePipesOneClientAfterTheOther) {
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    auto& client = Client(TULMEX_SYSTEM_CLIENT, name);
    EXPECT_EQ(client.Ask(std::string("check ") + kCheck), "ok 1");
    EXPECT_EQ(client.Ask(std::string("open 2 3 ") + kTarget), "ok 1");
    EXPECT_EQ(client.Ask("write 1b4048656c6c6f"), "ok 1 7");
    EXPECT_EQ(client.Ask("read 7"), "ok 1 7 1b4048656c6c6f");
    EXPECT_EQ(client.Ask("fill 70000"), "ok 1 70000");
    EXPECT_EQ(client.Ask("read 70000").substr(0, 17), "ok 1 70000 030a11");
    EXPECT_EQ(client.Ask("close 3"), "ok 1");
    EXPECT_EQ(client.Finish(), 0);
  }
  const std::vector<std::string> received = device_->Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), "1b4048656c6c6f");
  EXPECT_EQ(std::count(received.begin(), received.end(), "1b4048656c6c6f"), 2);
  EXPECT_EQ(Ask("handles"), "0");
}

// The status request reaches the device and its reply comes back whole, as the device is told
// to answer it.
TEST_P(ScanJob, StatusRequest) {
  auto& client = Client(TULMEX_SYSTEM_CLIENT, "status");
  ASSERT_EQ(client.Ask(std::string("open 0 0 ") + kTarget), "ok 1");
  const struct {
    const char* status;
    const char* reply;
  } cases[] = {{"1b2a000801010000", "ok 1 8 1b2a000801010000"},
               {"1bf3010711223344", "ok 1 8 1bf3010711223344"},
               {"1bf302", "ok 1 3 1bf302"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(device_->SetStatus(c.status));
    EXPECT_EQ(client.Ask("ioctl 22003c 1b2a000801010000 8"), c.reply) << c.status;
  }
  EXPECT_EQ(client.Ask("close 0"), "ok 1");
}

// Found by the ids its device descriptor gives; data through its own bulk pipes. Other ids find
// none.
TEST_P(ScanJob, OverTheStillImageDevice) {
  auto& client = Client(TULMEX_TRANSPORT_PROBE, "image");
  EXPECT_EQ(client.Ask("open 3 0 7a11 0301 MDL:TX-300"), "ok 0");
  EXPECT_EQ(client.Ask(std::string("open 3 0 ") + kTarget), "ok -1");
  EXPECT_EQ(client.Ask("write 0102"), "ok 1 2");
  EXPECT_EQ(client.Ask("read 2"), "ok 1 2 0102");
  EXPECT_EQ(client.Ask("close 0"), "ok 1");
  EXPECT_EQ(device_->Received(), std::vector<std::string>{"0102"});
}

HWHOST_ON_BOTH_HOSTS(ScanJob);

}  // namespace
