// tulmex-devhost with real libusb code on the testbed's emulated USB device, through real client
// processes: the library's clients (the transport client, the status host probe) and a bare
// client of the host's socket. The whole program runs under tulmex-testbed and steers the device
// through its control channel. Clients that meet a failing open are the probe, whose sleeps
// between tries return at once. Every wait is bounded; none is a sleep.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bed_link.h"
#include "devhost/wire.h"
#include "tests/system/devhost_raw.h"
#include "tests/system/monitor_processes.h"

namespace {

using systest::Child;
using systest::Pass;
using systest::Present;
namespace wire = tmx::wire;

constexpr const char* kCheck = "7a11 0300 1 MDL:TX-300";
constexpr const char* kTarget = "7a11 0300 MDL:TX-300";
constexpr uint32_t kErrorSharingViolation = 32;

class DevhostUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    hwtest::ResetBed();
    hwtest::Bed("fault usb stall off");
    ASSERT_TRUE(host_.Start(TULMEX_DEVHOST, root_.path(), {})) << "tulmex-devhost did not start";
  }
  void TearDown() override {
    EXPECT_EQ(host_.Stop(), 0) << "tulmex-devhost did not end well";
    hwtest::Bed("fault usb stall off");
    hwtest::Bed("fault usb busy off");
  }

  std::unique_ptr<Child> Client(const char* program, const std::string& name) {
    auto child = std::make_unique<Child>();
    const auto env = systest::Environment({{"TULMEX_ROOT", root_.path()},
                                           {"TULMEX_WINVER", "vista"},
                                           {"TULMEX_WOW64", "0"},
                                           {"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR},
                                           {"TULMEX_DEBUG", root_.path() + "/debug-" + name}});
    std::string line;
    if (!child->Start({program}, env) || !child->ReadLine(&line) || line != "ready")
      ADD_FAILURE() << name << " did not start: " << line;
    return child;
  }

  // A bare connection to the host, greeted.
  std::unique_ptr<systest::RawClient> Raw() {
    auto raw = std::make_unique<systest::RawClient>(root_.path() + "/" + wire::kSocketName);
    wire::Writer hello(1, wire::kHello);
    hello.U32(wire::kVersion).U32(static_cast<uint32_t>(getpid()));
    systest::Frame f;
    EXPECT_TRUE(raw->Call(hello, &f));
    return raw;
  }
  // The resolver's answer for the testbed's device, "" for none.
  std::string Resolve(systest::RawClient& raw, const std::string& match) {
    wire::Writer w(2, wire::kResolve);
    w.U32(0x7a11).U32(0x0300).Text(match.c_str());
    systest::Frame f;
    if (!raw.Call(w, &f)) return "(no answer)";
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32();
    r.U32();
    return ok == 1 ? r.Text() : "";
  }
  // Opens a path: 0 and the handle, or the error.
  uint32_t Open(systest::RawClient& raw, const std::string& path, uint32_t* handle) {
    wire::Writer w(3, wire::kOpen);
    w.Text(path.c_str()).U32(0xC0000000u).U32(0).U32(3).U32(0x40000000u);
    systest::Frame f;
    if (!raw.Call(w, &f)) return 0xDEAD;
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32(), error = r.U32();
    *handle = r.U32();
    return ok == 1 ? 0 : error;
  }

  systest::TempRoot root_;
  systest::DevsimProcess host_;
};

// The scan job's steps across processes, one client after the other on the same host: each sees
// its own bytes come back, and the claim of the first is gone when the second opens.
TEST_F(DevhostUsb, ScanJobOverThePipes) {
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    auto client = Client(TULMEX_TRANSPORT_CLIENT, name);
    EXPECT_EQ(client->Ask(std::string("check ") + kCheck), "ok 1");
    EXPECT_EQ(client->Ask(std::string("open 2 3 ") + kTarget), "ok 1");
    EXPECT_EQ(client->Ask("write 1b4048656c6c6f"), "ok 1 7");
    EXPECT_EQ(client->Ask("read 7"), "ok 1 7 1b4048656c6c6f");
    EXPECT_EQ(client->Ask("fill 70000"), "ok 1 70000");
    EXPECT_EQ(client->Ask("read 70000").substr(0, 17), "ok 1 70000 030a11");
    EXPECT_EQ(client->Ask("close 3"), "ok 1");
    EXPECT_EQ(client->Finish(), 0);
  }
  EXPECT_NE(hwtest::Bed("log usb").find("claim"), std::string::npos);
}

// The status request goes out on bulk OUT and its reply comes from bulk IN, as the testbed is
// told to answer it.
TEST_F(DevhostUsb, StatusRequest) {
  auto client = Client(TULMEX_TRANSPORT_CLIENT, "status");
  ASSERT_EQ(client->Ask(std::string("open 0 0 ") + kTarget), "ok 1");
  const struct {
    const char* bed;
    const char* reply;
  } cases[] = {{"1b2a000801010000", "ok 1 8 1b2a000801010000"},
               {"1bf3010711223344", "ok 1 8 1bf3010711223344"},
               {"1bf302", "ok 1 3 1bf302"}};
  for (const auto& c : cases) {
    hwtest::Bed(std::string("status usb ") + c.bed);
    EXPECT_EQ(client->Ask("ioctl 22003c 1b2a000801010000 8"), c.reply) << c.bed;
  }
  EXPECT_EQ(client->Ask("close 0"), "ok 1");
}

// A status host's polling thread reads the device's status through the host every pass and
// posts the alert of its kind; a change on the device shows in the next passes.
TEST_F(DevhostUsb, StatusHostReceivesAlerts) {
  auto host = Client(TULMEX_MONITOR_PROBE, "host");
  ASSERT_EQ(host->Ask("window").rfind("ok ", 0), 0u);
  ASSERT_EQ(host->Ask("register").rfind("ok ", 0), 0u);
  host->Ask(std::string("check ") + kCheck);
  ASSERT_EQ(host->Ask("start"), "ok 1");
  const struct {
    const char* bed;
    std::string pass;
  } cases[] = {
      {"1b2a000801010000", Pass(1000, {Present(0), systest::Reply1(8)})},
      {"1bf3010711223344", Pass(1000, {Present(0), systest::Reply2(7)})},
      {"1b2a000803010000", Pass(1000, {Present(0), systest::Reply3(8)})},
  };
  for (const auto& c : cases) {
    hwtest::Bed(std::string("status usb ") + c.bed);
    // The pass in progress may have seen the old status: the two after the next are settled.
    EXPECT_EQ(host->Ask("mark"), "ok");
    std::istringstream in(host->Ask("passes 3"));
    std::vector<std::string> groups;
    for (std::string g; in >> g;) groups.push_back(g);
    ASSERT_EQ(groups.size(), 4u) << c.bed;
    EXPECT_EQ(groups[2], c.pass) << c.bed;
    EXPECT_EQ(groups[3], c.pass) << c.bed;
  }
  EXPECT_EQ(host->Ask("stop"), "ok 0");
}

// The still-image device: found by the ids its device descriptor gives, data through the
// image-class interface's bulk endpoints; other ids find none.
TEST_F(DevhostUsb, StillImageOpen) {
  auto client = Client(TULMEX_TRANSPORT_PROBE, "image");
  EXPECT_EQ(client->Ask("open 3 0 7a11 0301 MDL:TX-300"), "ok 0");
  EXPECT_EQ(client->Ask(std::string("open 3 0 ") + kTarget), "ok -1");
  EXPECT_EQ(client->Ask("write 0102"), "ok 1 2");
  EXPECT_EQ(client->Ask("read 2"), "ok 1 2 0102");
  EXPECT_EQ(client->Ask("close 0"), "ok 1");
}

// Pulled out while a client has it open: the client's transfers fail at once and its close goes
// through; plugged in again, the device is found at its new address and works.
TEST_F(DevhostUsb, UnplugWhileOpenAndReplug) {
  auto client = Client(TULMEX_TRANSPORT_PROBE, "unplug");
  ASSERT_EQ(client->Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  EXPECT_EQ(client->Ask("write 01"), "ok 1 1");
  EXPECT_EQ(client->Ask("read 1"), "ok 1 1 01");
  hwtest::Bed("unplug usb");
  EXPECT_EQ(client->Ask("write 02").rfind("ok 0", 0), 0u);
  EXPECT_EQ(client->Ask("read 1"), "ok 1167 0 -");
  EXPECT_EQ(client->Ask("close 3").rfind("ok ", 0), 0u);
  // The host learns of the unplug from libusb's hotplug news: the resolver finds no device then.
  auto raw = Raw();
  auto deadline = systest::Clock::now() + systest::milliseconds(10000);
  while (!Resolve(*raw, "MDL:TX-300").empty() && systest::Clock::now() < deadline) sched_yield();
  EXPECT_EQ(Resolve(*raw, "MDL:TX-300"), "");
  hwtest::Bed("replug usb");
  deadline = systest::Clock::now() + systest::milliseconds(10000);
  std::string path;
  while ((path = Resolve(*raw, "MDL:TX-300")).empty() && systest::Clock::now() < deadline)
    sched_yield();
  EXPECT_NE(path, "");
  client->Ask("opens");
  EXPECT_EQ(client->Ask(std::string("open 2 3 ") + kTarget), "ok 1") << client->Ask("opens");
  EXPECT_EQ(client->Ask("write 03"), "ok 1 1");
  EXPECT_EQ(client->Ask("read 1"), "ok 1 1 03");
  EXPECT_EQ(client->Ask("close 3"), "ok 1");
}

// Another program holds the interface: the open is refused with a sharing violation, and works
// once the interface is free.
TEST_F(DevhostUsb, BusyInterfaceRefusesTheOpen) {
  auto raw = Raw();
  const std::string path = Resolve(*raw, "MDL:TX-300");
  ASSERT_NE(path, "");
  hwtest::Bed("fault usb busy on");
  uint32_t handle = 0;
  for (const char* suffix : {"", "\\PIPE00", "\\PIPE01"})
    EXPECT_EQ(Open(*raw, path + suffix, &handle), kErrorSharingViolation) << suffix;
  auto client = Client(TULMEX_TRANSPORT_PROBE, "busy");
  EXPECT_EQ(client->Ask(std::string("open 0 3 ") + kTarget), "ok 0");
  // Every try of the library's open met the refusal.
  const std::string opens = client->Ask("opens");
  EXPECT_EQ(opens.rfind("ok ", 0), 0u) << opens;
  EXPECT_NE(opens.find("|32"), std::string::npos) << opens;
  EXPECT_EQ(opens.find("|0 "), std::string::npos) << opens;
  hwtest::Bed("fault usb busy off");
  EXPECT_EQ(Open(*raw, path + "\\PIPE00", &handle), 0u);
}

// A stalled endpoint fails the transfer clearly; once the stall is over the pipes work again.
TEST_F(DevhostUsb, StalledEndpointFailsTheTransfer) {
  auto client = Client(TULMEX_TRANSPORT_PROBE, "stall");
  ASSERT_EQ(client->Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  hwtest::Bed("fault usb stall on");
  EXPECT_EQ(client->Ask("write 0405").rfind("ok 0", 0), 0u);
  EXPECT_EQ(client->Ask("read 2"), "ok 31 0 -");
  hwtest::Bed("fault usb stall off");
  EXPECT_EQ(client->Ask("write 0607"), "ok 1 2");
  EXPECT_EQ(client->Ask("read 2"), "ok 1 2 0607");
  EXPECT_EQ(client->Ask("close 3"), "ok 1");
}

}  // namespace
