// tulmex-devhost's transfers on the testbed's emulated USB device end on their own time: a
// library client's read that meets a device that sends nothing ends at the client's own
// time-out and its transfer is cancelled on the device; while it waits, another client's status
// request is answered; the host's transfer time-out bounds every transfer; and an idle host does
// not spin. Every wait is bounded; none is a sleep, but for the short look at an idle host's CPU.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "devhost/wire.h"
#include "testbed/bed_link.h"
#include "tests/support/child_process.h"
#include "tests/support/devhost_raw.h"
#include "tests/support/devsim_process.h"
#include "tests/support/library_client.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Child;
using systest::milliseconds;
namespace wire = tmx::wire;

constexpr const char* kTarget = "7a11 0300 MDL:TX-300";
// Far beyond what any transfer here takes: the host's transfer time-out in the tests that do not
// look at it, so that only a client's own time-out or cancel can end a transfer in time.
constexpr const char* kLongTransfers = "transfer-timeout = 60000\n";
// The status asked with a class control request, so that it does not share the bulk endpoints
// with a read that waits there.
constexpr const char* kControlStatus = "[device 7a11:0300]\nstatus-request = class 1\n";

class DevhostTransfer : public ::testing::Test {
 protected:
  void SetUp() override { hwtest::ResetBed(); }
  void TearDown() override { EXPECT_EQ(host_.Stop(), 0) << "tulmex-devhost did not end well"; }

  // Starts tulmex-devhost with these lines of its configuration file after "[host]".
  bool StartHost(const std::string& config) {
    const std::string path = root_.path() + "/devhost.conf";
    std::ofstream(path) << "[host]\n" << config;
    return host_.Start(TULMEX_DEVHOST, root_.path(), {"--config", path});
  }

  std::unique_ptr<Child> Client(const char* program, const std::string& name) {
    return systest::StartLibraryClient(program, root_.path(), name, "vista", TULMEX_MODULE_DIR);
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
  // Opens one of the device's paths (suffix after the resolver's answer), sharing it: the handle,
  // 0 when it fails.
  static uint32_t Open(systest::RawClient& raw, const std::string& suffix) {
    wire::Writer resolve(2, wire::kResolve);
    resolve.U32(0x7a11).U32(0x0300).Text("MDL:TX-300");
    systest::Frame f;
    if (!raw.Call(resolve, &f)) return 0;
    wire::Reader r = f.Fields();
    if (r.U32() != 1) return 0;
    r.U32();
    const std::string path = r.Text() + suffix;
    wire::Writer open(3, wire::kOpen);
    open.Text(path.c_str()).U32(0xC0000000u).U32(3).U32(3).U32(0x40000000u);
    if (!raw.Call(open, &f)) return 0;
    wire::Reader o = f.Fields();
    const uint32_t ok = o.U32();
    o.U32();
    const uint32_t handle = o.U32();
    return ok == 1 ? handle : 0;
  }
  // A read's answer in short: "ok error" and, for a finished one, " ended" when it came as an
  // end, and its bytes in hex.
  static std::string ReadAnswer(const systest::Frame& f) {
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32(), error = r.U32();
    std::string text = std::to_string(ok) + " " + std::to_string(error);
    if ((f.header.flags & wire::kEnded) != 0) text += " ended";
    if (!r.Done()) {
      const std::string data = r.Text();
      text += " " + std::to_string(data.size());
    }
    return text;
  }

  // The host's process, from the credentials of a connection to it.
  pid_t HostPid() const {
    const std::string path = root_.path() + "/" + wire::kSocketName;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = fd >= 0 &&
                       connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    if (fd >= 0) close(fd);
    return known ? peer.pid : -1;
  }

  systest::TempFolder root_;
  systest::DevsimProcess host_;
};

// CPU time of a process, all its threads, in clock ticks; -1 when it cannot be read.
long CpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The device sends nothing: the library's read gives up at its own time-out, far below the
// host's, and cancels; the device sees the transfer discarded, and the pipes work on with nothing
// taken by the cancelled read.
TEST_F(DevhostTransfer, ReadEndsAtTheClientsTimeOutAndIsCancelled) {
  ASSERT_TRUE(StartHost(kLongTransfers)) << "tulmex-devhost did not start";
  auto client = Client(TULMEX_TRANSPORT_PROBE, "timeout");
  ASSERT_EQ(client->Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  ASSERT_EQ(client->Ask("timeout 300"), "ok 1");
  hwtest::Bed("clear usb");
  // The library's read reports the code it had when its wait ended: still pending.
  EXPECT_EQ(client->Ask("read 4"), "ok 997 0 -");
  EXPECT_EQ(client->Ask("sleeps"), "ok 2000") << "the library's pause before its cancel";
  EXPECT_NE(hwtest::Bed("log usb").find("discard 8"), std::string::npos) << hwtest::Bed("log usb");
  EXPECT_EQ(client->Ask("write 0102"), "ok 1 2");
  EXPECT_EQ(client->Ask("read 2"), "ok 1 2 0102");
  EXPECT_EQ(client->Ask("close 3"), "ok 1");
}

// A read is in flight once libusb's events run for it: on the testbed they poll the device
// without a pause, many times over.
void WaitForTheReadInFlight() {
  const uint64_t reaps = hwtest::Stat("usb", "empty-reaps");
  const auto deadline = systest::Clock::now() + milliseconds(10000);
  while (hwtest::Stat("usb", "empty-reaps") < reaps + 50 && systest::Clock::now() < deadline)
    std::this_thread::yield();
}

// While one client's read waits on the device, a second client's status request is answered;
// the read then ends with the bytes that come for it.
TEST_F(DevhostTransfer, StatusIsAnsweredWhileAReadWaits) {
  ASSERT_TRUE(StartHost(std::string(kLongTransfers) + kControlStatus))
      << "tulmex-devhost did not start";
  auto reader = Client(TULMEX_TRANSPORT_PROBE, "reader");
  auto status = Client(TULMEX_SYSTEM_CLIENT, "status");
  ASSERT_EQ(reader->Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  ASSERT_EQ(reader->Ask("timeout 30000"), "ok 1");
  ASSERT_EQ(status->Ask(std::string("open 0 0 ") + kTarget), "ok 1");
  ASSERT_TRUE(reader->WriteLine("read 3"));
  WaitForTheReadInFlight();

  EXPECT_EQ(status->Ask("ioctl 22003c 1b2a000801010000 8"), "ok 1 1 18");
  std::string line;
  EXPECT_FALSE(reader->ReadLine(&line, milliseconds(0))) << "the read has not ended: " << line;

  auto raw = Raw();
  const uint32_t pipe = Open(*raw, "\\PIPE00");
  ASSERT_NE(pipe, 0u);
  wire::Writer write(4, wire::kWrite);
  write.U32(pipe).Bytes("\x0a\x0b\x0c", 3);
  systest::Frame f;
  ASSERT_TRUE(raw->Call(write, &f));
  ASSERT_TRUE(reader->ReadLine(&line, milliseconds(20000)));
  EXPECT_EQ(line, "ok 1 3 0a0b0c");
  EXPECT_EQ(status->Ask("close 0"), "ok 1");
  EXPECT_EQ(reader->Ask("close 3"), "ok 1");
}

// A status request on the pipes' own endpoints waits for a read in flight there to end, rather
// than have its reply taken by it; the read, meanwhile, ends at its client's time-out.
TEST_F(DevhostTransfer, BulkStatusWaitsForAReadOnItsEndpoints) {
  ASSERT_TRUE(StartHost(kLongTransfers)) << "tulmex-devhost did not start";
  auto reader = Client(TULMEX_TRANSPORT_PROBE, "reader");
  auto status = Client(TULMEX_SYSTEM_CLIENT, "status");
  ASSERT_EQ(reader->Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  ASSERT_EQ(reader->Ask("timeout 300"), "ok 1");
  ASSERT_EQ(status->Ask(std::string("open 0 0 ") + kTarget), "ok 1");
  ASSERT_TRUE(reader->WriteLine("read 3"));
  WaitForTheReadInFlight();
  EXPECT_EQ(status->Ask("ioctl 22003c 1b2a000801010000 8"), "ok 1 8 1b2a000801010000");
  std::string line;
  ASSERT_TRUE(reader->ReadLine(&line, milliseconds(20000)));
  EXPECT_EQ(line, "ok 997 0 -");
  EXPECT_EQ(status->Ask("close 0"), "ok 1");
  EXPECT_EQ(reader->Ask("close 3"), "ok 1");
}

// The host's transfer time-out bounds a synchronous read and an overlapped one alike.
TEST_F(DevhostTransfer, HostTimeOutBoundsEveryTransfer) {
  ASSERT_TRUE(StartHost("transfer-timeout = 200\n")) << "tulmex-devhost did not start";
  auto raw = Raw();
  const uint32_t pipe = Open(*raw, "\\PIPE01");
  ASSERT_NE(pipe, 0u);
  systest::Frame f;
  wire::Writer sync(5, wire::kRead);
  sync.U32(pipe).U32(4);
  ASSERT_TRUE(raw->Call(sync, &f));
  EXPECT_EQ(ReadAnswer(f), "0 121 0");
  wire::Writer overlapped(6, wire::kRead);
  overlapped.U32(pipe).U32(4).SetFlags(wire::kOverlapped);
  ASSERT_TRUE(raw->Call(overlapped, &f));
  EXPECT_EQ(ReadAnswer(f), "0 997");
  ASSERT_TRUE(raw->Receive(&f));
  EXPECT_EQ(f.header.id, 6u);
  EXPECT_EQ(ReadAnswer(f), "0 121 ended 0");
}

// An overlapped write and read that the device ends at once are answered with their outcome,
// the bytes read in the answer, and no end frame follows: the thread that serves the connection
// runs the transfer while it lasts so short. One that was held up on a busy machine is answered
// as pending and ends on its own; of a few pairs at least one of each is answered at once.
TEST_F(DevhostTransfer, OverlappedTransferThatEndsAtOnceIsAnsweredWithItsOutcome) {
  ASSERT_TRUE(StartHost(kLongTransfers)) << "tulmex-devhost did not start";
  auto raw = Raw();
  const uint32_t out = Open(*raw, "\\PIPE00"), in = Open(*raw, "\\PIPE01");
  ASSERT_NE(out, 0u);
  ASSERT_NE(in, 0u);
  int writes_at_once = 0, reads_at_once = 0;
  // "ok error" and a write's count or the bytes read, from the answer or, after a pending
  // answer, from the end; *at_once counts the transfers answered with their outcome.
  const auto outcome = [&raw](wire::Writer& request, uint32_t id, bool read,
                              int* at_once) -> std::string {
    systest::Frame f;
    if (!raw->Call(request, &f)) return "no answer";
    wire::Reader r = f.Fields();
    uint32_t ok = r.U32(), error = r.U32();
    if (ok == 0 && error == 997 && (f.header.flags & wire::kEnded) == 0) {
      if (!raw->Receive(&f) || f.header.id != id) return "no end";
      r = f.Fields();
      ok = r.U32();
      error = r.U32();
    } else {
      ++*at_once;
    }
    const std::string fields = read ? r.Text() : std::to_string(r.U32());
    return std::to_string(ok) + " " + std::to_string(error) + " " + fields;
  };
  for (uint32_t id = 10; id < 26; id += 2) {
    wire::Writer write(id, wire::kWrite);
    write.U32(out).Bytes("\x0a\x0b", 2).SetFlags(wire::kOverlapped);
    EXPECT_EQ(outcome(write, id, false, &writes_at_once), "1 0 2");
    wire::Writer read(id + 1, wire::kRead);
    read.U32(in).U32(2).SetFlags(wire::kOverlapped);
    EXPECT_EQ(outcome(read, id + 1, true, &reads_at_once), "1 0 \x0a\x0b");
  }
  EXPECT_GE(writes_at_once, 1);
  EXPECT_GE(reads_at_once, 1);
}

// With no transfer in flight the host does not run libusb's events: an idle host with the
// device open takes next to no CPU, also after a transfer was cancelled.
TEST_F(DevhostTransfer, IdleHostDoesNotSpin) {
  ASSERT_TRUE(StartHost(kLongTransfers)) << "tulmex-devhost did not start";
  auto client = Client(TULMEX_TRANSPORT_PROBE, "idle");
  ASSERT_EQ(client->Ask(std::string("open 2 3 ") + kTarget), "ok 1");
  ASSERT_EQ(client->Ask("timeout 100"), "ok 1");
  EXPECT_EQ(client->Ask("read 4"), "ok 997 0 -");
  const pid_t pid = HostPid();
  ASSERT_GT(pid, 0);
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(milliseconds(500));
  const long used = CpuTicks(pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "ticks in half a second of idling";
  EXPECT_EQ(client->Ask("close 3"), "ok 1");
}

}  // namespace
