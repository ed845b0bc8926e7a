// The fixture of the scenarios that run against both device hosts: a fresh runtime folder, the
// host of the test's kind serving the device on it, and the library's client processes on it
// (the transport client and probe, the status host probe, the monitor client). The testbed's
// device is put back as it started before every test, whichever host serves. Every wait is
// bounded; none is a sleep.
#ifndef TULMEX_TESTS_HWHOST_SCENARIO_FIXTURE_H
#define TULMEX_TESTS_HWHOST_SCENARIO_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/bed_link.h"
#include "tests/host_scenarios/host_link.h"
#include "tests/host_scenarios/served_device.h"
#include "tests/support/alert_answers.h"
#include "tests/support/child_process.h"
#include "tests/support/host_questions.h"
#include "tests/support/library_client.h"
#include "tests/support/temp_folder.h"

namespace hwhost {

using systest::Child;

// DeviceCheck's arguments (VID PID USBONLY MATCH) and DeviceOpen's device (VID PID MATCH).
constexpr const char* kCheck = "7a11 0300 1 MDL:TX-300";
constexpr const char* kTarget = "7a11 0300 MDL:TX-300";
// The device's status reply as it starts, of the first kind: its byte 3 is 8.
constexpr const char* kFirstStatus = "1b2a000801010000";

// The groups of a client's answer, split at spaces.
inline std::vector<std::string> Groups(const std::string& answer) {
  std::istringstream in(answer);
  std::vector<std::string> groups;
  for (std::string g; in >> g;) groups.push_back(g);
  return groups;
}

class Scenario : public ::testing::TestWithParam<HostKind> {
 protected:
  void SetUp() override {
    hwtest::ResetBed();
    device_ = MakeServedDevice(GetParam(), root_.path());
    ASSERT_TRUE(device_->Start()) << HostName(GetParam()) << " did not start";
  }
  void TearDown() override {
    clients_.clear();
    EXPECT_EQ(device_->Stop(), 0) << HostName(GetParam()) << " did not end well";
  }

  // A client process of the library on the folder, "ready" to take commands.
  Child& Client(const char* program, const std::string& name) {
    clients_.push_back(
        systest::StartLibraryClient(program, root_.path(), name, "vista", TULMEX_MODULE_DIR));
    return *clients_.back();
  }

  // A status host (the probe, whose passes take a hundredth of their time) with its window
  // registered, DeviceCheck made and its polling thread started.
  Child& StartStatusHost(const std::string& name = "host") {
    Child& host = Client(TULMEX_MONITOR_PROBE, name);
    EXPECT_EQ(host.Ask("window").rfind("ok ", 0), 0u);
    EXPECT_EQ(host.Ask("register").rfind("ok ", 0), 0u);
    EXPECT_EQ(host.Ask(std::string("check ") + kCheck), "ok 1");
    EXPECT_EQ(host.Ask("start"), "ok 1");
    return host;
  }

  // The next n passes of a status host that wholly follow what was done before: the pass in
  // progress may have seen the old state, and so may the interval it left the next one.
  static std::string Settled(Child& host, int n) {
    EXPECT_EQ(host.Ask("mark"), "ok");
    const std::string answer = host.Ask("passes " + std::to_string(n + 1));
    std::vector<std::string> groups = Groups(answer);
    if (groups.size() != static_cast<size_t>(n) + 2 || groups[0] != "ok")
      return "(passes: " + answer + ")";
    groups.erase(groups.begin(), groups.begin() + 2);
    return systest::Passes(groups);
  }

  // While a client holds the port the status host's passes run no cycle and post nothing. A
  // full PortAcquire does not wait for the cycle that runs when it takes the port, so the pass
  // in progress may still end its cycle; once this returns, that cycle has ended too (on USB
  // its status exchange shares the bulk pipes with the client's data).
  static void ExpectNoCycles(Child& host) {
    EXPECT_EQ(Settled(host, 3), systest::Passes(systest::Times(3, systest::Pass(1000))))
        << "passes without cycles";
    host.Ask("posted");  // what the cycle in progress at the grant posted
  }

  std::string Ask(const std::string& question) { return systest::AskHost(root_.path(), question); }

  systest::TempFolder root_;
  std::unique_ptr<ServedDevice> device_;
  std::vector<std::unique_ptr<Child>> clients_;
};

inline std::string ParamName(const ::testing::TestParamInfo<HostKind>& info) {
  return HostName(info.param);
}

}  // namespace hwhost

// Runs a suite of scenarios against the simulator and against tulmex-devhost.
#define HWHOST_ON_BOTH_HOSTS(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(                                                                      \
      Hosts, suite, ::testing::Values(hwhost::HostKind::kSimulator, hwhost::HostKind::kDevhost), \
      hwhost::ParamName)

#endif  // TULMEX_TESTS_HWHOST_SCENARIO_FIXTURE_H
