// What only a real device path has, on tulmex-devhost with real libusb code and the testbed's
// emulated USB device: an interface another program holds, a stalled endpoint, a device file the
// user may not open, a device ID that never ends or has a bad length. Each gives the client a
// clear failure within a bound, and the device works once the fault is over. Clients that meet a
// failing open are the probe, whose sleeps between tries return at once. Every wait is bounded;
// none is a sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "testbed/bed_link.h"
#include "tests/host_scenarios/scenario_fixture.h"
#include "tests/support/library_client.h"
#include "tests/support/temp_folder.h"
#include "tulmex/tulmex_errors.h"

namespace {

using hwhost::kCheck;
using hwhost::kTarget;
using systest::Child;

const systest::milliseconds kBound(5000);

class DevhostUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    hwtest::ResetBed();
    device_ = hwhost::MakeTestbedDevice(root_.path());
  }
  void TearDown() override {
    client_.reset();
    EXPECT_EQ(device_->Stop(), 0) << "tulmex-devhost did not end well";
    hwtest::ResetBed();
  }
  void StartHost() { ASSERT_TRUE(device_->Start()) << "tulmex-devhost did not start"; }

  Child& Probe(const std::string& name) {
    client_ = systest::StartLibraryClient(TULMEX_TRANSPORT_PROBE, root_.path(), name, "vista",
                                          TULMEX_MODULE_DIR);
    return *client_;
  }

  // The host's path of the device at the address the testbed gives it now.
  std::string DevicePath() {
    const std::string node = hwtest::Bed("node usb");  // /dev/bus/usb/BBB/AAA
    const size_t at = node.rfind('/');
    if (at == std::string::npos || at < 3) return "";
    return "\\\\.\\TMXUSB-" + node.substr(at - 3, 3) + "-" + node.substr(at + 1, 3);
  }

  systest::TempFolder root_;
  std::unique_ptr<hwhost::ServedDevice> device_;
  std::unique_ptr<Child> client_;
};

// Another program holds the interface: the open is refused with a sharing violation, and works
// once the interface is free.
TEST_F(DevhostUsb, BusyInterfaceRefusesTheOpen) {
  StartHost();
  auto raw = hwhost::Greeted(root_.path());
  const std::string path = hwhost::Resolve(*raw);
  ASSERT_NE(path, "");
  EXPECT_EQ(path, DevicePath());
  hwtest::Bed("fault usb busy on");
  uint32_t handle = 0;
  for (const char* suffix : {"", "\\PIPE00", "\\PIPE01"})
    EXPECT_EQ(hwhost::Open(*raw, path + suffix, &handle), TULMEX_ERROR_SHARING_VIOLATION) << suffix;
  auto& client = Probe("busy");
  EXPECT_EQ(client.Ask(std::string("open 0 3 ") + kTarget, kBound), "ok 0");
  // Every try of the library's open met the refusal.
  const std::string opens = client.Ask("opens");
  EXPECT_EQ(opens.rfind("ok ", 0), 0u) << opens;
  EXPECT_NE(opens.find("|32"), std::string::npos) << opens;
  EXPECT_EQ(opens.find("|0 "), std::string::npos) << opens;
  hwtest::Bed("fault usb busy off");
  EXPECT_EQ(hwhost::Open(*raw, path + "\\PIPE00", &handle), 0u);
}

// A stalled endpoint fails the transfer clearly; once the stall is over the pipes work again.
TEST_F(DevhostUsb, StalledEndpointFailsTheTransfer) {
  StartHost();
  auto& client = Probe("stall");
  ASSERT_EQ(client.Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  hwtest::Bed("fault usb stall on");
  EXPECT_EQ(client.Ask("write 0405", kBound).rfind("ok 0", 0), 0u);
  EXPECT_EQ(client.Ask("read 2", kBound), "ok 31 0 -");
  hwtest::Bed("fault usb stall off");
  EXPECT_EQ(client.Ask("write 0607"), "ok 1 2");
  EXPECT_EQ(client.Ask("read 2"), "ok 1 2 0607");
  EXPECT_EQ(client.Ask("close 3"), "ok 1");
}

// A device the host cannot use from its start: no permission on its file, or a device ID that
// cannot be read as one. The resolver finds nothing and the library's check and open fail within
// a bound; with the fault over, the same host finds the device.
struct Unusable {
  const char* fault;
  uint32_t open_error;  // of an open of the device's pipe on the host
};

class UnusableDevice : public DevhostUsb, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableDevice, GivesTheClientAClearFailure) {
  hwtest::Bed(std::string("fault usb ") + GetParam().fault + " on");
  StartHost();
  auto raw = hwhost::Greeted(root_.path());
  ASSERT_TRUE(raw->connected());
  EXPECT_EQ(hwhost::Resolve(*raw), "");
  {
    auto opener = hwhost::Greeted(root_.path());
    uint32_t handle = 0;
    EXPECT_EQ(hwhost::Open(*opener, DevicePath() + "\\PIPE00", &handle), GetParam().open_error);
  }
  EXPECT_TRUE(systest::AwaitAnswer(root_.path(), "handles", "0"));
  auto& client = Probe(GetParam().fault);
  EXPECT_EQ(client.Ask(std::string("check ") + kCheck, kBound), "ok 0");
  EXPECT_EQ(client.Ask(std::string("open 2 3 ") + kTarget, kBound), "ok 0");

  hwtest::Bed(std::string("fault usb ") + GetParam().fault + " off");
  EXPECT_NE(hwhost::Resolve(*raw), "");
  EXPECT_EQ(client.Ask(std::string("check ") + kCheck, kBound), "ok 1");
  EXPECT_EQ(client.Ask(std::string("open 2 3 ") + kTarget, kBound), "ok 1");
  EXPECT_EQ(client.Ask("write 0809"), "ok 1 2");
  EXPECT_EQ(client.Ask("read 2"), "ok 1 2 0809");
  EXPECT_EQ(client.Ask("close 3"), "ok 1");
}

// The pipe's open needs no device ID: only the file's permission refuses it.
INSTANTIATE_TEST_SUITE_P(Faults, UnusableDevice,
                         ::testing::Values(Unusable{"access", TULMEX_ERROR_ACCESS_DENIED},
                                           Unusable{"endless-id", 0}, Unusable{"bad-id", 0}),
                         [](const ::testing::TestParamInfo<Unusable>& info) {
                           std::string name = info.param.fault;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
