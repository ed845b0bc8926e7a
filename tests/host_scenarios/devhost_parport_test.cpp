// tulmex-devhost with real libieee1284 code on the testbed's emulated parallel port, through the
// library's client processes: the 9x family reaches it as "LPT1", the NT family as the ECP driver
// "\\.\Quendal1". Runs under tulmex-testbed and steers the port through its control channel.
// Clients that open are the probe, whose sleeps between tries return at once; the host's claim
// wait is made short through a configuration file, so no test waits long. Every wait is bounded.
#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <memory>
#include <string>

#include "testbed/bed_link.h"
#include "tests/support/child_process.h"
#include "tests/support/devsim_process.h"
#include "tests/support/host_questions.h"
#include "tests/support/library_client.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Child;

constexpr const char* kCheck = "check 0 0 0 MDL:TX-300";
constexpr const char* kOpen = "open 1 0 0 0 MDL:TX-300";
constexpr uint32_t kClaimTimeoutMs = 150;

struct Family {
  const char* winver;
  const char* path;  // as the probe lists the opens
  const char* write_mode;
};
const Family kFamilies[] = {{"vista", "\\\\.\\Quendal1", "ecp"}, {"98", "LPT1", "compat"}};

class DevhostParport : public ::testing::Test {
 protected:
  void SetUp() override {
    hwtest::ResetBed();
    const std::string config = root_.path() + "/devhost.conf";
    std::ofstream(config) << "[host]\nparport = /dev/parport0\nclaim-timeout = " << kClaimTimeoutMs
                          << "\n";
    ASSERT_TRUE(host_.Start(TULMEX_DEVHOST, root_.path(), {"--no-usb", "--config", config}))
        << "tulmex-devhost did not start";
  }
  void TearDown() override {
    EXPECT_EQ(host_.Stop(), 0) << "tulmex-devhost did not end well";
    hwtest::ResetBed();
  }

  std::unique_ptr<Child> Client(const char* program, const std::string& winver,
                                const std::string& name) {
    return systest::StartLibraryClient(program, root_.path(), name, winver, TULMEX_MODULE_DIR);
  }
  std::string Handles() { return systest::AskHost(root_.path(), "handles"); }

  systest::TempFolder root_;
  systest::DevsimProcess host_;
};

// The port's log from the first line holding `from` on.
std::string LogFrom(const std::string& from) {
  const std::string log = hwtest::Bed("log parport");
  const size_t at = log.find(from);
  return at == std::string::npos ? "" : log.substr(at);
}

// The library's device check and a connection on each family: data goes out in the mode the
// family's open chose and comes back on the reverse channel, the device ID is read fresh in
// nibble mode, and after the close the port is back in compatibility mode and released.
TEST_F(DevhostParport, CheckOpenWriteAndReadOnBothFamilies) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.winver);
    auto client = Client(TULMEX_TRANSPORT_PROBE, f.winver, f.winver);
    hwtest::Bed("clear parport");
    EXPECT_EQ(client->Ask(kOpen), "ok 1");
    // The open's identification read: the whole ID in nibble mode, then compatibility mode and
    // the release before the connection claims the port for itself.
    EXPECT_NE(hwtest::Bed("log parport")
                  .find("claim\ntimeout 5.0\nnegotiate nibble|id\nmode nibble\nread-id 2\n"
                        "read-id 39\nnegotiate compat\nrelease compat\nclaim\n"),
              std::string::npos)
        << hwtest::Bed("log parport");
    EXPECT_EQ(client->Ask("write 1b4048656c6c6f"), "ok 1 7");
    EXPECT_EQ(client->Ask("read 7"), "ok 1 7 1b4048656c6c6f");
    // With nothing written, the printer answers its status.
    EXPECT_EQ(client->Ask("read 8"), "ok 1 8 1b2a000801010000");
    const std::string log = LogFrom("write ");
    EXPECT_EQ(log.find(std::string("write ") + f.write_mode + " 7 1b4048656c6c6f"), 0u) << log;
    EXPECT_EQ(log.find("release"), std::string::npos) << "the connection holds the claim: " << log;
    EXPECT_EQ(client->Ask("close 0"), "ok 1");
    EXPECT_EQ(Handles(), "0");
    const std::string end = LogFrom("read 8");
    EXPECT_NE(end.find("negotiate compat\nrelease compat\n"), std::string::npos) << end;
    // The system classified by the open, the library's device check reads the ID too.
    EXPECT_EQ(client->Ask(kCheck), "ok 1");
    EXPECT_EQ(client->Finish(), 0);
  }
}

// ECP mode turns the channel around for each read and write; the serial time-outs the library
// sets become the port's transfer time-out.
TEST_F(DevhostParport, EcpConnectionTurnsTheChannelAndTakesTheTimeouts) {
  auto client = Client(TULMEX_TRANSPORT_PROBE, "vista", "ecp");
  ASSERT_EQ(client->Ask(kOpen), "ok 1");
  hwtest::Bed("clear parport");
  EXPECT_EQ(client->Ask("write 0102"), "ok 1 2");
  EXPECT_EQ(client->Ask("read 2"), "ok 1 2 0102");
  EXPECT_EQ(client->Ask("write 03"), "ok 1 1");
  const std::string log = hwtest::Bed("log parport");
  EXPECT_NE(log.find("timeout 15.0\nwrite ecp 2 0102\ndata reverse\nread 2 0102\n"
                     "data forward\nwrite ecp 1 03\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(client->Ask("timeout 700"), "ok 0");
  EXPECT_EQ(client->Ask("write 04"), "ok 1 1");
  EXPECT_NE(hwtest::Bed("log parport").find("timeout 0.700\nwrite ecp 1 04"), std::string::npos);
  EXPECT_EQ(client->Ask("close 0"), "ok 1");
}

// The library's parallel check needs the system classified, which an open does: the probe
// opens and closes once first.
void Classify(Child& client) {
  EXPECT_EQ(client.Ask(kOpen), "ok 1");
  EXPECT_EQ(client.Ask("close 0"), "ok 1");
}

// Each check reads the device ID afresh: a change on the device shows at the next check.
TEST_F(DevhostParport, DeviceIdIsReadFreshEachTime) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.winver);
    auto client = Client(TULMEX_TRANSPORT_PROBE, f.winver, f.winver);
    Classify(*client);
    EXPECT_EQ(client->Ask(kCheck), "ok 1");
    hwtest::Bed("device-id parport MFG:Other;MDL:P-1;CLS:PRINTER;");
    EXPECT_EQ(client->Ask(kCheck), "ok 0");
    EXPECT_EQ(client->Ask("check 0 0 0 MDL:P-1"), "ok 1");
    hwtest::Bed("device-id parport MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;");
    EXPECT_EQ(client->Ask(kCheck), "ok 1");
    EXPECT_EQ(client->Finish(), 0);
  }
}

// A device ID whose length field never ends or cannot be a length fails the check, without
// reading on: no more than the length field comes from an endless one.
TEST_F(DevhostParport, BadDeviceIdsFailTheCheck) {
  for (const Family& f : kFamilies) {
    for (const char* fault : {"endless-id", "bad-id"}) {
      SCOPED_TRACE(std::string(f.winver) + " " + fault);
      auto client = Client(TULMEX_TRANSPORT_PROBE, f.winver, f.winver);
      Classify(*client);
      hwtest::Bed("clear parport");
      hwtest::Bed(std::string("fault parport ") + fault + " on");
      EXPECT_EQ(client->Ask(kCheck), "ok 0");
      if (std::string(fault) == "endless-id") {
        EXPECT_EQ(hwtest::Stat("parport", "id-bytes"), 2u);
      }
      hwtest::Bed(std::string("fault parport ") + fault + " off");
      EXPECT_EQ(client->Ask(kCheck), "ok 1");
      EXPECT_EQ(client->Finish(), 0);
    }
  }
}

// Another program keeps the port: every open is refused with a sharing violation once the claim
// time-out is over, and the claims that came too late are given back at once.
TEST_F(DevhostParport, BusyPortRefusesTheOpenWithinTheClaimTimeout) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.winver);
    auto client = Client(TULMEX_TRANSPORT_PROBE, f.winver, f.winver);
    hwtest::Bed("fault parport busy on");
    const auto start = systest::Clock::now();
    EXPECT_EQ(client->Ask(kOpen), "ok 0");
    const auto took = systest::Clock::now() - start;
    // Three tries, each an identification open that waits for the claim once.
    EXPECT_LT(took, systest::milliseconds(3 * kClaimTimeoutMs + 2000));
    const std::string path = f.path;
    EXPECT_EQ(client->Ask("opens"), "ok " + path + "|0|32 " + path + "|0|32 " + path + "|0|32");
    hwtest::Bed("clear parport");
    hwtest::Bed("fault parport busy off");
    // The late claim is taken and given back (after libieee1284's open, which claims and
    // releases the port once to learn its modes); then the port is the client's again.
    const std::string late = "fault busy off\nclaim\nrelease compat\nclaim\nrelease compat\n";
    const auto deadline = systest::Clock::now() + systest::milliseconds(10000);
    while (hwtest::Bed("log parport") != late && systest::Clock::now() < deadline) sched_yield();
    EXPECT_EQ(hwtest::Bed("log parport"), late);
    EXPECT_EQ(client->Ask(kOpen), "ok 1");
    EXPECT_EQ(client->Ask("close 0"), "ok 1");
    EXPECT_EQ(client->Finish(), 0);
  }
}

// A port the host may not open refuses the open with ERROR_ACCESS_DENIED.
TEST_F(DevhostParport, NoPermissionRefusesTheOpen) {
  auto client = Client(TULMEX_TRANSPORT_PROBE, "vista", "access");
  hwtest::Bed("fault parport access on");
  EXPECT_EQ(client->Ask(kOpen), "ok 0");
  const std::string path = kFamilies[0].path;
  EXPECT_EQ(client->Ask("opens"), "ok " + path + "|0|5 " + path + "|0|5 " + path + "|0|5");
  hwtest::Bed("fault parport access off");
  EXPECT_EQ(client->Ask(kOpen), "ok 1");
  EXPECT_EQ(client->Ask("close 0"), "ok 1");
}

// Pulled out while a connection is open: its transfers fail with ERROR_DEVICE_NOT_CONNECTED at
// once, and opens find no port; once it is back, a new open finds it again.
TEST_F(DevhostParport, UnplugFailsTheConnection) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.winver);
    auto client = Client(TULMEX_TRANSPORT_PROBE, f.winver, f.winver);
    ASSERT_EQ(client->Ask(kOpen), "ok 1");
    EXPECT_EQ(client->Ask("write 01"), "ok 1 1");
    hwtest::Bed("unplug parport");
    EXPECT_EQ(client->Ask("read 1"), "ok 1167 0 -");
    EXPECT_EQ(client->Ask("write 02"), "ok 1167 0");
    client->Ask("opens");
    EXPECT_EQ(client->Ask(kOpen), "ok 0");
    const std::string path = f.path;
    EXPECT_EQ(client->Ask("opens"), "ok " + path + "|0|2 " + path + "|0|2 " + path + "|0|2");
    hwtest::Bed("replug parport");
    EXPECT_EQ(client->Ask(kOpen), "ok 1");
    EXPECT_EQ(client->Ask("write 03"), "ok 1 1");
    EXPECT_EQ(client->Ask("read 1"), "ok 1 1 03");
    EXPECT_EQ(client->Ask("close 0"), "ok 1");
    EXPECT_EQ(Handles(), "0");
    EXPECT_EQ(client->Finish(), 0);
  }
}

}  // namespace
