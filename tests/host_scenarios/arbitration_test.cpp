// Arbitration between client processes on either host: a print and a scan client take the port in
// turn with the full calls and run their jobs on the device, the other refused meanwhile, while a
// status host polls only when the port is free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host_scenarios/scenario_fixture.h"

namespace {

using hwhost::kTarget;
using systest::Child;
using systest::Pass;
using systest::Passes;
using systest::Present;
using systest::Times;

using Arbitration = hwhost::Scenario;

const std::string kFirstKind = Pass(1000, {Present(0), systest::Reply1(8)});

// The job of a client holding the port: the bytes go to the device and come back.
void RunJob(Child& client, const std::string& hex) {
  const std::string size = std::to_string(hex.size() / 2);
  EXPECT_EQ(client.Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  EXPECT_EQ(client.Ask("write " + hex), "ok 1 " + size);
  EXPECT_EQ(client.Ask("read " + size), "ok 1 " + size + " " + hex);
  EXPECT_EQ(client.Ask("close 3"), "ok 1");
}

TEST_P(Arbitration, PrintAndScanClientsBesideTheStatusHost) {
  auto& host = StartStatusHost();
  auto& scan = Client(TULMEX_SYSTEM_CLIENT, "scan");
  auto& print = Client(TULMEX_SYSTEM_CLIENT, "print");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, kFirstKind)));

  EXPECT_EQ(scan.Ask("acquire 2"), "ok 1");
  EXPECT_EQ(Ask("owner"), "SCAN");
  ExpectNoCycles(host);
  EXPECT_EQ(print.Ask("test"), "ok 0");
  EXPECT_EQ(print.Ask("acquire 16"), "ok 0");
  RunJob(scan, "5343414e");
  EXPECT_EQ(scan.Ask("release 2"), "ok 1");
  EXPECT_EQ(Ask("owner"), "NOT");
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, kFirstKind))) << "the cycles come back";

  EXPECT_EQ(print.Ask("acquire 16"), "ok 1");
  EXPECT_EQ(Ask("owner"), "PRINT");
  ExpectNoCycles(host);
  EXPECT_EQ(scan.Ask("acquire 2"), "ok 0");
  RunJob(print, "5052494e54");
  EXPECT_EQ(print.Ask("release 16"), "ok 1");
  EXPECT_EQ(Ask("owner"), "NOT");
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, kFirstKind)));

  EXPECT_EQ(device_->Received(), (std::vector<std::string>{"5343414e", "5052494e54"}));
  EXPECT_EQ(host.Ask("stop"), "ok 0");
  EXPECT_EQ(scan.Finish(), 0);
  EXPECT_EQ(print.Finish(), 0);
}

HWHOST_ON_BOTH_HOSTS(Arbitration);

}  // namespace
