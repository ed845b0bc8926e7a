// The status host on either device host: its polling thread reads the device's status through
// the host every pass and posts the alert of its kind; an unplugged device is reported absent and
// found again once it is back.
#include <gtest/gtest.h>

#include <string>

#include "tests/host_scenarios/scenario_fixture.h"

namespace {

using systest::Absent;
using systest::Pass;
using systest::Passes;
using systest::Present;
using systest::Times;

using StatusHost = hwhost::Scenario;

const std::string kFirstKind = Pass(1000, {Present(0), systest::Reply1(8)});

TEST_P(StatusHost, ReceivesTheAlertOfEachReply) {
  auto& host = StartStatusHost();
  ASSERT_FALSE(HasFailure());
  const struct {
    const char* status;
    std::string pass;
  } cases[] = {
      {"1bf3010711223344", Pass(1000, {Present(0), systest::Reply2(7)})},
      {"1b2a000803010000", Pass(1000, {Present(0), systest::Reply3(8)})},
      {"1bf30207", Pass(1000, {Present(0)})},  // no reply kind: only the device's presence
      {hwhost::kFirstStatus, kFirstKind},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(device_->SetStatus(c.status));
    EXPECT_EQ(Settled(host, 2), Passes(Times(2, c.pass))) << c.status;
  }
  EXPECT_EQ(host.Ask("stop"), "ok 0");
}

// Pulled out, the device is reported absent at every pass; plugged in again, it is found and its
// status read as before.
TEST_P(StatusHost, FollowsUnplugAndReplug) {
  auto& host = StartStatusHost();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, kFirstKind)));
  ASSERT_TRUE(device_->Unplug());
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, Pass(1000, {Absent()}))));
  ASSERT_TRUE(device_->Plug());
  EXPECT_EQ(Settled(host, 2), Passes(Times(2, kFirstKind)));
  EXPECT_EQ(host.Ask("stop"), "ok 0");
}

HWHOST_ON_BOTH_HOSTS(StatusHost);

}  // namespace
