// The device host killed with SIGKILL while a client has the pipes open and a status host polls,
// on either host: every next call fails with an error within a bound, none waits for a host that
// is gone, and a host started again on the folder serves the same clients.
#include <gtest/gtest.h>

#include <string>

#include "tests/host_scenarios/scenario_fixture.h"

namespace {

using hwhost::kTarget;
using systest::Absent;
using systest::Pass;
using systest::Passes;
using systest::Present;
using systest::Times;

using KilledHost = hwhost::Scenario;

const std::string kFirstKind = Pass(1000, {Present(0), systest::Reply1(8)});
// Far beyond what any of these calls takes: a call that has not answered by then hangs.
const systest::milliseconds kBound(5000);

TEST_P(KilledHost, ClientsGetErrorsThenANewHostServesThem) {
  auto& host = StartStatusHost();
  auto& client = Client(TULMEX_TRANSPORT_PROBE, "client");
  ASSERT_FALSE(HasFailure());
  // The client's exchanges run while it holds the port and no cycle runs: on USB the status
  // request and the client's data share the device's bulk pipes.
  ASSERT_EQ(client.Ask("acquire 2"), "ok 1");
  ExpectNoCycles(host);
  ASSERT_EQ(client.Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  EXPECT_EQ(client.Ask("write 01"), "ok 1 1");
  EXPECT_EQ(client.Ask("read 1"), "ok 1 1 01");
  ASSERT_EQ(client.Ask("release 2"), "ok 1");
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, kFirstKind))) << "it polls beside the open pipes";

  device_->Kill();
  EXPECT_EQ(client.Ask("write 02", kBound).rfind("ok 0 ", 0), 0u);
  EXPECT_EQ(client.Ask("read 1", kBound), "ok 31 0 -");
  EXPECT_EQ(client.Ask("close 3", kBound).rfind("ok ", 0), 0u);
  EXPECT_EQ(client.Ask(std::string("open 2 3 ") + kTarget, kBound), "ok 0");
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, Pass(1000, {Absent()}))));

  ASSERT_TRUE(device_->Start()) << "a host starts again on the folder the killed one left";
  ASSERT_EQ(client.Ask("acquire 2", kBound), "ok 1");
  ExpectNoCycles(host);
  EXPECT_EQ(client.Ask(std::string("open 2 3 ") + kTarget, kBound), "ok 1");
  EXPECT_EQ(client.Ask("write 03"), "ok 1 1");
  EXPECT_EQ(client.Ask("read 1"), "ok 1 1 03");
  EXPECT_EQ(client.Ask("close 3"), "ok 1");
  ASSERT_EQ(client.Ask("release 2"), "ok 1");
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, kFirstKind)));
  EXPECT_EQ(host.Ask("stop", kBound), "ok 0");
}

HWHOST_ON_BOTH_HOSTS(KilledHost);

}  // namespace
