// The scenarios' device on the simulator: tulmex-devsim described as the testbed's device on USB
// (no printer on the parallel port), changed with its own options while it serves, and its trace
// read for what the device was sent.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/host_scenarios/host_link.h"
#include "tests/host_scenarios/served_device.h"
#include "tests/support/devsim_process.h"
#include "tests/support/host_questions.h"

namespace hwhost {
namespace {

constexpr size_t kShownBytes = 16;

class SimulatorDevice : public ServedDevice {
 public:
  explicit SimulatorDevice(std::string root) : root_(std::move(root)) {}

  bool Start() override {
    return host_.Start(TULMEX_DEVSIM, root_,
                       {"--parallel", "none", "--usb-vid", "7a11", "--usb-pid", "0300",
                        "--usb-match", kMatch, "--still-image", "0", "--trace", Trace()});
  }
  int Stop() override { return host_.Stop(); }
  void Kill() override { host_.Kill(); }
  bool Unplug() override { return Change({"--unplug", "usb"}) && AwaitResolved(root_, false); }
  bool Plug() override { return Change({"--plug", "usb"}) && AwaitResolved(root_, true); }

  bool SetStatus(const std::string& hex) override {
    std::string escaped;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) escaped += "\\x" + hex.substr(i, 2);
    return Change({"--set", "usb-status=" + escaped});
  }

  // The trace's lines "trace PATH write HEX -> ok N" of the pipes and the still-image device.
  std::vector<std::string> Received() override {
    std::vector<std::string> out;
    std::ifstream in(Trace());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" write ");
      if (at == std::string::npos || line.find(" -> ok") == std::string::npos) continue;
      const size_t start = at + 7;
      std::string hex = line.substr(start, line.find(' ', start) - start);
      if (hex.size() > 2 * kShownBytes) hex = hex.substr(0, 2 * kShownBytes) + "...";
      out.push_back(hex);
    }
    return out;
  }

  // The simulated device has no interface to claim beyond the host's own handles.
  bool OthersCanClaim() override { return systest::AskHost(root_, "handles") == "0"; }

 private:
  std::string Trace() const { return root_ + "/trace"; }

  // Changes the running simulator with its options; true when it took them.
  bool Change(const std::vector<std::string>& options) {
    return systest::ChangeDevsim(TULMEX_DEVSIM, root_, options);
  }

  std::string root_;
  systest::DevsimProcess host_;
};

}  // namespace

std::unique_ptr<ServedDevice> MakeSimulatorDevice(const std::string& root) {
  return std::make_unique<SimulatorDevice>(root);
}

}  // namespace hwhost
