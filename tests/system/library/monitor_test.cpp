// The status monitor through real processes: a status host whose polling thread runs its passes
// in a hundredth of their time (the probe logs the interval each pass waited and what it posted),
// the simulator program changed while the host polls, scan clients of libtulmex.so taking the
// port, and a status host killed in the middle of a cycle.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/default_device.h"
#include "tests/support/process.h"
#include "tests/system/library/monitor_fixture.h"

namespace {

using systest::Absent;
using systest::Child;
using systest::kDefaultIds;
using systest::kMatch;
using systest::Pass;
using systest::Passes;
using systest::Present;
using systest::Reply1;
using systest::Reply2;
using systest::Reply3;
using systest::Times;

const std::string kCheck = kDefaultIds + " 0 " + kMatch;
const std::string kCheckUsbOnly = kDefaultIds + " 1 " + kMatch;
// The simulator's default status, of the first kind: its byte 3 is 8.
const std::string kUsbFound = Pass(1000, {Present(0), Reply1(8)});

std::vector<std::string> Groups(const std::string& answer) {
  std::istringstream in(answer);
  std::vector<std::string> groups;
  for (std::string g; in >> g;) groups.push_back(g);
  return groups;
}

// The next n passes that wholly follow what was done before: the pass in progress then may have
// seen the old state or the new, and so may the interval it left for the next pass to wait; both
// are left out.
std::string Settled(Child& host, int n) {
  EXPECT_EQ(host.Ask("mark"), "ok");
  std::vector<std::string> groups = Groups(host.Ask("passes " + std::to_string(n + 1)));
  if (groups.size() != static_cast<size_t>(n) + 2 || groups[0] != "ok") {
    std::string all;
    for (const std::string& g : groups) all += g + " ";
    return "(passes: " + all + ")";
  }
  groups.erase(groups.begin(), groups.begin() + 2);
  return Passes(groups);
}

// Every post that the host's window queued reached its reader, in order, and nothing else came.
void ExpectDelivered(Child& host) {
  std::vector<std::string> posted = Groups(host.Ask("posted"));
  ASSERT_FALSE(posted.empty());
  posted.erase(posted.begin());
  if (posted == std::vector<std::string>{"-"}) posted.clear();
  std::vector<std::string> received;
  const auto deadline = systest::Clock::now() + systest::milliseconds(10000);
  while (received.size() < posted.size() && systest::Clock::now() < deadline) {
    const std::string next = host.Ask("receive 1000");
    if (next == "timeout") continue;
    ASSERT_EQ(next.rfind("ok ", 0), 0u) << next;
    received.push_back(next.substr(3));
  }
  EXPECT_EQ(received, posted);
  EXPECT_EQ(host.Ask("received"), "ok -") << "nothing beyond what was posted";
}

// Waits until the shared record of the folder shows what `holds` looks for; false when it does
// not come in time.
template <typename Holds>
bool AwaitRecord(const std::string& root, Holds holds) {
  const auto deadline = systest::Clock::now() + systest::milliseconds(10000);
  for (;;) {
    const systest::Look look = systest::LookAt(root);
    if (look.record && holds(*look.record)) return true;
    if (systest::Clock::now() > deadline) return false;
    sched_yield();
  }
}

struct Phase {
  const char* name;
  std::vector<std::string> change;  // tulmex-devsim's options
  std::string pass;                 // every pass once the change has settled
};

struct Scenario {
  const char* name;
  std::vector<std::string> devsim;  // options
  std::vector<std::string> before;  // a change before the host starts, if any
  const char* winver;
  std::string check;
  std::vector<std::string> first;  // the first three passes
  std::vector<Phase> phases;
};

const Scenario kScenarios[] = {
    {"UsbStatusReplies",
     {},
     {},
     "vista",
     kCheck,
     Times(3, kUsbFound),
     {
         {"kind 2",
          {"--set", "usb-status=\\x1b\\xf3\\x01\\x07\\x11\\x22\\x33\\x44"},
          Pass(1000, {Present(0), Reply2(7)})},
         {"kind 3",
          {"--set", "usb-status=\\x1b\\x2a\\x00\\x08\\x03\\x01\\x00\\x00"},
          Pass(1000, {Present(0), Reply3(8)})},
         {"kind 1 with another byte 7",
          {"--set", "usb-status=\\x1b\\x2a\\x00\\x08\\x01\\x01\\x00\\x55"},
          kUsbFound},
         {"1B F3 02: no kind",
          {"--set", "usb-status=\\x1b\\xf3\\x02\\x07"},
          Pass(1000, {Present(0)})},
         {"an empty reply", {"--set", "usb-status="}, Pass(1000, {Present(0)})},
         {"a refused request",
          {"--set", "usb-status=\\x1b\\x2a\\x00\\x08\\x01\\x01\\x00\\x00", "--set",
           "refuse-usb-status=1"},
          Pass(1000, {Present(0)})},
         {"byte 3 above 127",
          {"--set", "refuse-usb-status=0", "--set", "usb-status=\\x1b\\xf3\\x01\\xff"},
          Pass(1000, {Present(0), Reply2(0xff)})},
     }},
    {"UsbOnly",
     {},
     {},
     "xp",
     kCheckUsbOnly,
     Times(3, kUsbFound),
     {
         {"unplugged: absent, the interval kept, no status asked",
          {"--unplug", "usb"},
          Pass(1000, {Absent()})},
         {"plugged again", {"--plug", "usb"}, kUsbFound},
     }},
    {"UsbOnlyAbsentFromTheStart",
     {},
     {"--unplug", "usb"},
     "xp",
     kCheckUsbOnly,
     Times(3, Pass(1000, {Absent()})),
     {{"plugged", {"--plug", "usb"}, kUsbFound}}},
    {"UsbThenTheParallelPort",
     {"--parallel-status", "\\x1b\\xf3\\x01\\x05"},
     {},
     "vista",
     kCheck,
     Times(3, kUsbFound),
     {
         {"USB unplugged: found on the parallel port with its status",
          {"--unplug", "usb"},
          Pass(1000, {Present(5), Reply2(5)})},
         {"both unplugged: absent every 1500 ms", {"--unplug", "parallel"}, Pass(1500, {Absent()})},
         {"USB back: the interval stays at 1500",
          {"--plug", "usb"},
          Pass(1500, {Present(0), Reply1(8)})},
         {"parallel back, USB gone: the interval back at 1000",
          {"--unplug", "usb", "--plug", "parallel"},
          Pass(1000, {Present(5), Reply2(5)})},
         {"USB back", {"--plug", "usb"}, kUsbFound},
     }},
    {"Nt4ParallelOnlyWithDevmon",
     {"--devmon-status", "\\x1b\\xf3\\x01\\x07"},
     {},
     "nt4",
     kCheck,
     Times(3, Pass(1000, {Present(7), Reply2(7)})),
     {
         {"no DEVMON field: the port's status",
          {"--set", "devmon-status="},
          Pass(1000, {Present(8), Reply1(8)})},
         {"kind 3 from the port",
          {"--set", "parallel-status=\\x1b\\x2a\\x00\\x08\\x03\\x01\\x00\\x00"},
          Pass(1000, {Present(8), Reply3(8)})},
         {"status read refused", {"--set", "refuse-parallel-status=1"}, Pass(1000, {Present(0)})},
         {"status read empty",
          {"--set", "refuse-parallel-status=0", "--set", "parallel-status="},
          Pass(1000, {Present(0)})},
         {"unplugged", {"--unplug", "parallel"}, Pass(1500, {Absent()})},
         {"plugged, with a DEVMON status again",
          {"--plug", "parallel", "--set", "devmon-status=\\x1b\\xf3\\x01\\x09"},
          Pass(1000, {Present(9), Reply2(9)})},
     }},
    {"Nt4PrinterMissingFromTheStart",
     {},
     {"--unplug", "parallel"},
     "nt4",
     kCheck,
     // The first miss posts nothing; from the second on, one miss every 1500 ms.
     {Pass(1000), Pass(1500, {Absent()}), Pass(1500, {Absent()})},
     {{"plugged", {"--plug", "parallel"}, Pass(1000, {Present(8), Reply1(8)})}}},
    {"Windows98Lpt1AfterUsb",
     {"--devmon-status", "\\x1b\\xf3\\x01\\x07"},
     {"--unplug", "usb"},
     "98",
     kCheck,
     Times(3, Pass(1000, {Present(7), Reply2(7)})),
     {{"USB plugged", {"--plug", "usb"}, kUsbFound}}},
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class StatusHost : public systest::MonitorTest, public ::testing::WithParamInterface<Scenario> {};

// The status host's passes on the simulator, from its start and through changes of the device.
TEST_P(StatusHost, PassesFollowTheDevice) {
  const Scenario& s = GetParam();
  ASSERT_TRUE(StartDevsim(s.devsim));
  if (!s.before.empty()) {
    ASSERT_TRUE(Change(s.before));
  }
  auto host = StartStatusHost(s.winver, s.check);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(host->Ask("passes 3"), Passes(s.first));
  for (const Phase& p : s.phases) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(Change(p.change));
    EXPECT_EQ(Settled(*host, 3), Passes(Times(3, p.pass)));
  }
  EXPECT_EQ(host->Ask("stop"), "ok 0");
  ExpectDelivered(*host);
  EXPECT_EQ(host->Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, StatusHost, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

using PortTaken = systest::MonitorTest;

// A scan client in another process takes the port: no cycle runs and nothing is posted while it
// holds it, and the cycles come back once it gives it back.
TEST_F(PortTaken, CyclesStopUntilThePortIsGivenBack) {
  ASSERT_TRUE(StartDevsim({}));
  auto host = StartStatusHost("vista", kCheck);
  auto scan = StartClient(systest::kSystemClient, "vista", "scan");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(host->Ask("passes 2"), Passes(Times(2, kUsbFound)));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(scan->Ask("acquire16 32"), "ok 1");
    // Whatever was posted came before the acquire returned.
    host->Ask("posted");
    EXPECT_EQ(host->Ask("mark"), "ok");
    EXPECT_EQ(host->Ask("passes 5"), Passes(Times(5, Pass(1000)))) << "passes without cycles";
    EXPECT_EQ(host->Ask("posted"), "ok -");
    EXPECT_EQ(scan->Ask("acquire16 16"), "ok 0") << "the port is the scan client's";
    EXPECT_EQ(scan->Ask("release16 32"), "ok 1");
    EXPECT_EQ(Settled(*host, 3), Passes(Times(3, kUsbFound)));
  }
  EXPECT_EQ(host->Ask("stop"), "ok 0");
  EXPECT_EQ(scan->Finish(), 0);
  EXPECT_EQ(host->Finish(), 0);
}

// The acquire waits for the cycle that runs when it comes, and that cycle ends whole.
TEST_F(PortTaken, AcquireWaitsForTheRunningCycle) {
  ASSERT_TRUE(StartDevsim({"--hold-usb-status"}));
  auto host = StartStatusHost("vista", kCheck);
  auto scan = StartClient(systest::kSystemClient, "vista", "scan");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Await("held", "1")) << "the host's cycle waits in its status request";
  EXPECT_EQ(host->Ask("mark"), "ok");

  ASSERT_TRUE(scan->WriteLine("acquire16 32"));
  // The acquire has taken the port from the monitor and waits for the cycle.
  ASSERT_TRUE(AwaitRecord(root_.path(), [](const systest::Record& r) { return r.portex == 0; }));
  std::string line;
  EXPECT_FALSE(scan->ReadLine(&line, systest::milliseconds(100)))
      << "answered while the cycle runs: " << line;
  ASSERT_TRUE(Change({"--set", "hold-usb-status=0"}));
  ASSERT_TRUE(scan->ReadLine(&line));
  EXPECT_EQ(line, "ok 1");
  // The held cycle posted its reply before the acquire returned; no cycle came after it.
  EXPECT_EQ(host->Ask("posted"), "ok " + Present(0) + " " + Reply1(8));
  EXPECT_EQ(host->Ask("passes 3"), Passes(Times(3, Pass(1000))));
  EXPECT_EQ(host->Ask("posted"), "ok -");
  EXPECT_EQ(scan->Ask("release16 32"), "ok 1");
  EXPECT_EQ(Settled(*host, 2), Passes(Times(2, kUsbFound)));
  EXPECT_EQ(host->Ask("stop"), "ok 0");
  EXPECT_EQ(host->Finish(), 0);
}

using Stopping = systest::MonitorTest;

// stopThread in another process returns once the cycle that runs has ended and the thread is
// gone.
TEST_F(Stopping, StopWaitsForTheRunningCycle) {
  ASSERT_TRUE(StartDevsim({"--hold-usb-status"}));
  auto host = StartStatusHost("vista", kCheck);
  auto stopper = StartClient(systest::kStatusProbe, "vista", "stopper");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Await("held", "1"));

  ASSERT_TRUE(stopper->WriteLine("stop"));
  ASSERT_TRUE(AwaitRecord(root_.path(), [](const systest::Record& r) { return r.stopreq == 1; }));
  std::string line;
  EXPECT_FALSE(stopper->ReadLine(&line, systest::milliseconds(100)))
      << "answered while the cycle runs: " << line;
  ASSERT_TRUE(Change({"--set", "hold-usb-status=0"}));
  ASSERT_TRUE(stopper->ReadLine(&line));
  EXPECT_EQ(line, "ok 0");
  const systest::Look after = systest::LookAt(root_.path());
  ASSERT_TRUE(after.record.has_value());
  EXPECT_EQ(after.record->threadrun, 0);
  EXPECT_EQ(after.record->pollbusy, 0);
  EXPECT_EQ(host->Ask("posted"), "ok " + Present(0) + " " + Reply1(8)) << "the cycle ended whole";
  EXPECT_EQ(host->Ask("stop"), "ok 0") << "no thread left to wait for";
  EXPECT_EQ(host->Finish(), 0);
  EXPECT_EQ(stopper->Finish(), 0);
}

using KilledStatusHost = systest::MonitorTest;

// A status host killed while its cycle waits in the device's status request leaves its flags in
// the shared record: the other clients' calls still return, and a new status host polls.
TEST_F(KilledStatusHost, InTheMiddleOfACycle) {
  ASSERT_TRUE(StartDevsim({"--hold-usb-status"}));
  auto scan = StartClient(systest::kSystemClient, "vista", "scan");
  auto other = StartClient(systest::kStatusProbe, "vista", "other");
  auto host = StartStatusHost("vista", kCheck);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Await("held", "1"));
  host->Kill();
  const systest::Look left = systest::LookAt(root_.path());
  ASSERT_TRUE(left.record.has_value());
  EXPECT_EQ(left.record->pollbusy, 1) << "killed in the middle of its pass";
  EXPECT_EQ(left.record->threadrun, 1);

  // Each call must return in time; the first that does not ends the test.
  const systest::milliseconds deadline(10000);
  ASSERT_EQ(scan->Ask("acquire16 32", deadline), "ok 1");
  ASSERT_EQ(scan->Ask("release16 32", deadline), "ok 1");
  ASSERT_EQ(scan->Ask("interface", deadline).rfind("ok ", 0), 0u);
  ASSERT_EQ(other->Ask("stop", deadline), "ok 0");

  // The killed host's request goes through to nobody; its handles go with its connection.
  ASSERT_TRUE(Change({"--set", "hold-usb-status=0"}));
  EXPECT_TRUE(Await("handles", "0"));
  EXPECT_EQ(other->Ask("window").rfind("ok ", 0), 0u);
  EXPECT_EQ(other->Ask("register").rfind("ok ", 0), 0u);
  EXPECT_EQ(other->Ask("check " + kCheck), "ok 1");
  EXPECT_EQ(other->Ask("start"), "ok 1");
  EXPECT_EQ(other->Ask("passes 3"), Passes(Times(3, kUsbFound))) << "a new host polls";
  ASSERT_EQ(other->Ask("stop", deadline), "ok 0");
  EXPECT_EQ(other->Finish(), 0);
  EXPECT_EQ(scan->Finish(), 0);
}

// Killed at whatever moment its passes have reached, again and again.
TEST_F(KilledStatusHost, AtAnyMoment) {
  ASSERT_TRUE(StartDevsim({}));
  auto scan = StartClient(systest::kSystemClient, "vista", "scan");
  auto other = StartClient(systest::kStatusProbe, "vista", "other");
  ASSERT_FALSE(HasFailure());
  const systest::milliseconds deadline(10000);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto host = StartStatusHost("vista", kCheck, "host" + std::to_string(round));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Groups(host->Ask("passes " + std::to_string(1 + round % 3))).size(),
              static_cast<size_t>(2 + round % 3));
    host->Kill();
    ASSERT_EQ(scan->Ask("acquire16 32", deadline), "ok 1");
    ASSERT_EQ(scan->Ask("release16 32", deadline), "ok 1");
    ASSERT_EQ(scan->Ask("interface", deadline).rfind("ok ", 0), 0u);
    ASSERT_EQ(other->Ask("stop", deadline), "ok 0");
  }
  EXPECT_EQ(other->Finish(), 0);
  EXPECT_EQ(scan->Finish(), 0);
}

}  // namespace
