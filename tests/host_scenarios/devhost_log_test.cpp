// What tulmex-devhost tells on its error output, on real libusb code and the testbed's emulated
// devices: each refusal of the device with its cause and priority, once however often clients
// try again; the device found, leaving and arriving again; the devices --list would serve; and a
// parallel port that the configuration turns off. Every wait is bounded; none is a sleep.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testbed/bed_link.h"
#include "tests/host_scenarios/host_link.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Child;
using systest::milliseconds;

const milliseconds kBound(10000);

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DevhostLog : public ::testing::Test {
 protected:
  void SetUp() override { hwtest::ResetBed(); }
  void TearDown() override {
    host_.Kill();
    hwtest::Bed("usblp usb off");
    hwtest::ResetBed();
  }

  std::string Config(const std::string& text) {
    const std::string path = root_.path() + "/devhost.conf";
    std::ofstream(path) << text;
    return path;
  }

  // Starts the host on the folder with its errors among its output; true once it is ready. The
  // lines before "ready" are kept in log_.
  bool StartHost(std::vector<std::string> options) {
    options.insert(options.begin(), {TULMEX_DEVHOST, "--root", root_.path()});
    if (!host_.Start(options, systest::Environment({}), systest::Errors::kWithOutput)) return false;
    for (std::string line; host_.ReadLine(&line, kBound);) {
      if (line == "ready " + root_.path() + "/devhost") return true;
      log_ += line + "\n";
    }
    return false;
  }

  // Reads the host's lines until one holds `part`: that line, "" when none came in time.
  std::string AwaitLine(const std::string& part) {
    for (std::string line; host_.ReadLine(&line, kBound);) {
      log_ += line + "\n";
      if (line.find(part) != std::string::npos) return line;
    }
    return "";
  }

  // Ends the host with SIGTERM: its exit status, the rest of its lines added to log_.
  int StopHost() {
    host_.Signal(SIGTERM);
    std::string rest;
    const int status = host_.Finish(kBound, &rest);
    log_ += rest;
    return status;
  }

  // The testbed's USB device as it is plugged now: its node "/dev/bus/usb/BBB/AAA", the host's
  // name of it "USB device BBB/AAA 7a11:0300" and its control path "\\.\TMXUSB-BBB-AAA".
  static std::string Node() {
    std::string node = hwtest::Bed("node usb");
    node.erase(std::remove(node.begin(), node.end(), '\n'), node.end());
    return node;
  }
  static std::string UsbName() { return "USB device " + Node().substr(13) + " 7a11:0300"; }
  static std::string DevicePath() {
    const std::string node = Node();
    return "\\\\.\\TMXUSB-" + node.substr(13, 3) + "-" + node.substr(17, 3);
  }

  systest::TempFolder root_;
  Child host_;
  std::string log_;
};

// Each fault of the device gives one line with its priority and cause, said once although the
// resolver and the opens meet it again and again.
struct Refusal {
  const char* name;
  const char* bed;     // the testbed command that makes the fault
  const char* config;  // the host's configuration
  const char* line;    // what the line says after the device's name
};

class DevhostRefusal : public DevhostLog, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DevhostRefusal, IsLoggedOnceWithItsCause) {
  const Refusal& r = GetParam();
  hwtest::Bed(r.bed);
  ASSERT_TRUE(StartHost({"--no-parport", "--config", Config(r.config)})) << log_;
  auto raw = hwhost::Greeted(root_.path());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hwhost::Resolve(*raw), "");
    uint32_t handle = 0;  // the claim is refused, or the open needs no ID
    hwhost::Open(*raw, DevicePath() + "\\PIPE00", &handle);
  }
  raw.reset();
  EXPECT_EQ(StopHost(), 0);
  std::string expected = UsbName() + ": " + r.line;
  const size_t node = expected.find("NODE");
  if (node != std::string::npos) expected.replace(node, 4, Node());
  EXPECT_EQ(Count(log_, expected), 1u) << log_;
  // The device is still found, without a model: its ID was not read.
  EXPECT_NE(log_.find("<6>" + UsbName() + " found, device ID not read, serves " + DevicePath()),
            std::string::npos)
      << log_;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DevhostRefusal,
    ::testing::Values(
        Refusal{"Busy", "fault usb busy on", "",
                "printer interface 1 refused: claimed by another program"},
        Refusal{"Access", "fault usb access on", "",
                "printer interface 1 refused: permission denied on NODE (mode 0000"},
        Refusal{"EndlessId", "fault usb endless-id on", "",
                "device ID unreadable: its length field says 65535"},
        Refusal{"BadId", "fault usb bad-id on", "",
                "device ID unreadable: its length field says 1 in an answer of"},
        Refusal{"KeptUsblp", "usblp usb on", "[host]\nkeep-usblp = yes\n",
                "printer interface 1 refused: held by the kernel driver usblp, which keep-usblp "
                "= yes leaves bound"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The priorities: a permission problem is an error, the other refusals warnings.
TEST_F(DevhostLog, PermissionIsAnErrorAndBusyAWarning) {
  hwtest::Bed("fault usb access on");
  ASSERT_TRUE(StartHost({"--no-parport"})) << log_;
  EXPECT_NE(log_.find("<3>" + UsbName() + ": printer interface 1 refused: permission denied"),
            std::string::npos)
      << log_;
  EXPECT_EQ(StopHost(), 0);
  log_.clear();
  hwtest::Bed("fault usb access off");
  hwtest::Bed("fault usb busy on");
  ASSERT_TRUE(StartHost({"--no-parport"})) << log_;
  EXPECT_NE(log_.find("<4>" + UsbName() + ": printer interface 1 refused: claimed by"),
            std::string::npos)
      << log_;
}

// The device found at the start, with its model and paths; pulled out and plugged in again, at
// its new address.
TEST_F(DevhostLog, TellsTheDeviceFoundLeavingAndArriving) {
  const std::string first = UsbName();
  ASSERT_TRUE(StartHost({"--no-parport"})) << log_;
  EXPECT_NE(log_.find("<6>" + first + " found, model TX-300, serves " + DevicePath() +
                      " (printer interface 1), \\\\.\\USBSCAN0 (scanner interface 0)\n"),
            std::string::npos)
      << log_;
  hwtest::Bed("unplug usb");
  EXPECT_EQ(AwaitLine(" left"), "<6>" + first + " left") << log_;
  hwtest::Bed("replug usb");
  const std::string again = UsbName();
  ASSERT_NE(again, first);
  EXPECT_EQ(AwaitLine(" arrived"), "<6>" + again + " arrived, model TX-300, serves " +
                                       DevicePath() +
                                       " (printer interface 1), \\\\.\\USBSCAN0 (scanner "
                                       "interface 0)")
      << log_;
  EXPECT_EQ(StopHost(), 0);
}

// --verbose tells each client connection as it begins and ends; without it nothing is told.
TEST_F(DevhostLog, VerboseTellsClientConnections) {
  ASSERT_TRUE(StartHost({"--no-parport", "--verbose"})) << log_;
  hwhost::Greeted(root_.path()).reset();
  EXPECT_EQ(AwaitLine("connected").rfind("<6>client 1 (pid " + std::to_string(getpid()) + ")", 0),
            0u)
      << log_;
  EXPECT_NE(AwaitLine("left"), "") << log_;
  EXPECT_EQ(StopHost(), 0);

  log_.clear();
  ASSERT_TRUE(StartHost({"--no-parport"})) << log_;
  hwhost::Greeted(root_.path()).reset();
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(log_.find("client "), std::string::npos) << log_;
}

// --list prints what the host would serve and ends without serving; with nothing to serve it
// ends with 3.
TEST_F(DevhostLog, ListPrintsTheDevicesItWouldServe) {
  const auto list = [this](std::vector<std::string> options) {
    options.insert(options.begin(), {TULMEX_DEVHOST, "--root", root_.path(), "--list"});
    return systest::RunToEnd(options, systest::Environment({}), systest::Errors::kInherited);
  };
  const auto all = list({});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.output, DevicePath() +
                            " usb-pipes 7a11:0300 TX-300\n"
                            "\\\\.\\USBSCAN0 still-image 7a11:0300 -\n"
                            "LPT1 parallel - -\n"
                            "\\\\.\\Quendal1 parallel - -\n");
  const auto json = list({"--no-parport", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_NE(
      json.output.find("\\\\\\\\.\\\\TMXUSB-" + Node().substr(13, 3) + "-" + Node().substr(17, 3) +
                       "\", \"kind\": \"usb-pipes\", \"vendor_id\": \"7a11\", \"product_id\": "
                       "\"0300\", \"device_id\": "
                       "\"MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;\", \"model\": \"TX-300\"}"),
      std::string::npos)
      << json.output;
  const auto none = list({"--no-usb", "--no-parport"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.output, "");
  // Nothing was served: no socket is left in the folder.
  EXPECT_FALSE(hwhost::Greeted(root_.path())->connected());
}

// "none" turns the port off however it is written, although the machine has one; a port that
// is not there is told as such, once.
TEST_F(DevhostLog, ParportNoneIsHonoured) {
  for (const char* none : {"none", "None", "NONE"}) {
    const auto run =
        systest::RunToEnd({TULMEX_DEVHOST, "--root", root_.path(), "--list", "--no-usb", "--config",
                           Config(std::string("[host]\nparport = ") + none + "\n")},
                          systest::Environment({}), systest::Errors::kWithOutput);
    EXPECT_EQ(run.code, 3) << none << ": " << run.output;
    EXPECT_EQ(run.output, "") << none;
  }
  const auto missing =
      systest::RunToEnd({TULMEX_DEVHOST, "--root", root_.path(), "--list", "--no-usb", "--config",
                         Config("[host]\nparport = /dev/parport7\n")},
                        systest::Environment({}), systest::Errors::kWithOutput);
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(Count(missing.output, "<4>the system has no parallel port /dev/parport7"), 1u)
      << missing.output;
}

}  // namespace
