// The scenarios' device on real libusb code: tulmex-devhost serving the testbed's emulated USB
// device, steered through the testbed's control channel (the test program runs under
// tulmex-testbed).
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/bed_link.h"
#include "tests/host_scenarios/host_link.h"
#include "tests/host_scenarios/served_device.h"
#include "tests/support/child_process.h"
#include "tests/support/devsim_process.h"

namespace hwhost {
namespace {

// What tulmex-devhost sends for a status request; the simulator takes it as a control request.
constexpr const char* kStatusRequestHex = "1b2a000801010000";

class TestbedDevice : public ServedDevice {
 public:
  explicit TestbedDevice(std::string root) : root_(std::move(root)) {}

  // The device on USB alone, as the simulator is described: the testbed's parallel port is
  // left to the parallel port's own scenarios.
  bool Start() override { return host_.Start(TULMEX_DEVHOST, root_, {"--no-parport"}); }
  int Stop() override { return host_.Stop(); }
  void Kill() override { host_.Kill(); }
  // The host learns of both from libusb's hotplug news, a moment after the testbed's change.
  bool Unplug() override {
    hwtest::Bed("unplug usb");
    return AwaitResolved(root_, false);
  }
  bool Plug() override {
    hwtest::Bed("replug usb");
    return AwaitResolved(root_, true);
  }
  bool SetStatus(const std::string& hex) override {
    hwtest::Bed("status usb " + hex);
    return true;
  }

  // The testbed's log lines "out ENDPOINT SIZE HEX".
  std::vector<std::string> Received() override {
    std::vector<std::string> out;
    std::istringstream in(hwtest::Bed("log usb"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string verb, endpoint, size, hex;
      if (!(words >> verb >> endpoint >> size >> hex) || verb != "out") continue;
      if (hex != kStatusRequestHex) out.push_back(hex);
    }
    return out;
  }

  // A bare libusb program opens the device, claims the printer interface and makes a round trip.
  bool OthersCanClaim() override {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    systest::Child probe;
    return probe.Start({HWTEST_CLIENT, "usb"}, env) && probe.Finish() == 0;
  }

 private:
  std::string root_;
  systest::DevsimProcess host_;
};

}  // namespace

std::unique_ptr<ServedDevice> MakeTestbedDevice(const std::string& root) {
  return std::make_unique<TestbedDevice>(root);
}

}  // namespace hwhost
