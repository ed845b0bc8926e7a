// The USB transports through real processes on the simulator program: a scan client on the
// device behind the product's driver pipes (found by the resolver module), and on still-image
// devices.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/byte_strings.h"
#include "tests/system/library/transport_processes.h"

namespace {

using systest::kDefaultIds;
using systest::kLibraryClient;
using systest::kMatch;
using systest::kProbe;
using systest::kUsbPath;

const std::string kWritePipe = std::string(kUsbPath) + "\\PIPE00";
const std::string kReadPipe = std::string(kUsbPath) + "\\PIPE01";

std::string Pattern(size_t size) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < size; ++i) bytes.push_back(systest::PatternByte(i));
  return systest::ToHex(bytes.data(), bytes.size());
}

// The words of an answer line.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The transfers of a trace on one path: the size of each and the bytes of all, in order.
struct Transfers {
  std::vector<size_t> sizes;
  std::string bytes;
};
Transfers WritesIn(const std::vector<std::string>& trace) {
  Transfers t;
  for (const std::string& line : trace) {
    const std::vector<std::string> w = Words(line);  // trace PATH write HEX -> ok N
    if (w.size() == 7 && w[2] == "write" && w[5] == "ok") {
      t.sizes.push_back(w[3].size() / 2);
      t.bytes += w[3];
    }
  }
  return t;
}
Transfers ReadsIn(const std::vector<std::string>& trace) {
  Transfers t;
  for (const std::string& line : trace) {
    const std::vector<std::string> w = Words(line);  // trace PATH read SIZE -> ok HEX
    if (w.size() == 7 && w[2] == "read" && w[5] == "ok") {
      t.sizes.push_back(std::stoul(w[3]));
      t.bytes += w[6];
    }
  }
  return t;
}

using UsbTransport = systest::TransportTest;

TEST_F(UsbTransport, ScanJobOverTheDriverPipes) {
  ASSERT_TRUE(StartDevsim({}));
  auto scan = StartClient(kLibraryClient, "xp", "scan");
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(scan->Ask("check " + kDefaultIds + " 0 " + kMatch), "ok 1");
  EXPECT_EQ(NewTrace(), std::vector<std::string>{}) << "found over USB: no parallel read";
  EXPECT_EQ(scan->Ask("interface"), "ok 0") << "a USB find leaves the mode alone";

  EXPECT_EQ(scan->Ask("open 0 3 " + kDefaultIds + " " + kMatch), "ok 1");
  EXPECT_EQ(scan->Ask("interface"), "ok 1") << "CONN_USB_PIPES";
  EXPECT_EQ(Ask("handles"), "2") << "the write and the read pipe";

  // A command reaches the device through the write pipe; the device's answer (its echo) comes
  // back through the read pipe.
  const std::string command = "1b2a0008010100001b5b4b";
  EXPECT_EQ(scan->Ask("write " + command), "ok 1 11");
  EXPECT_EQ(NewTrace(kWritePipe),
            std::vector<std::string>{"trace " + kWritePipe + " write " + command + " -> ok 11"});
  EXPECT_EQ(scan->Ask("read 11"), "ok 1 11 " + command);
  EXPECT_EQ(NewTrace(kReadPipe),
            std::vector<std::string>{"trace " + kReadPipe + " read 11 -> ok " + command});

  // Long transfers go in pieces of at most 4096 bytes, each a transfer of its own.
  EXPECT_EQ(scan->Ask("fill 10000"), "ok 1 10000");
  const Transfers writes = WritesIn(NewTrace(kWritePipe));
  EXPECT_EQ(writes.sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_TRUE(writes.bytes == Pattern(10000)) << "the bytes written, in order";
  EXPECT_TRUE(scan->Ask("read 10000") == "ok 1 10000 " + Pattern(10000)) << "the echo";
  const Transfers reads = ReadsIn(NewTrace(kReadPipe));
  EXPECT_EQ(reads.sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_TRUE(reads.bytes == Pattern(10000)) << "the bytes read, in order";

  EXPECT_EQ(scan->Ask("close 3"), "ok 1");
  EXPECT_EQ(Ask("handles"), "0");
  EXPECT_EQ(scan->Ask("interface"), "ok 1") << "the mode outlives the connection";
  EXPECT_EQ(scan->Finish(), 0);
}

TEST_F(UsbTransport, WhatTheDeviceAnswers) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string write, read, answer;  // answer: of "read", "" when the read must fail
  } cases[] = {
      {"echo", {}, "0102", "read 2", "ok 1 2 0102"},
      {"a fixed reply to every write",
       {"--usb-reply", "\\x1b*OK"},
       "0102",
       "read 4",
       "ok 1 4 1b2a4f4b"},
      {"nothing", {"--usb-answer", "none"}, "0102", "read 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartDevsim(c.options));
    auto scan = StartClient(kLibraryClient, "xp", c.name);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(scan->Ask("open 0 3 " + kDefaultIds + " " + kMatch), "ok 1");
    EXPECT_EQ(scan->Ask("write " + c.write), "ok 1 2");
    const std::string read = scan->Ask(c.read);
    if (!c.answer.empty()) {
      EXPECT_EQ(read, c.answer);
    } else {
      const std::vector<std::string> w = Words(read);  // ok RESULT COUNT HEX
      ASSERT_EQ(w.size(), 4u) << read;
      EXPECT_NE(w[1], "1") << "a read that gets fewer bytes than asked fails";
      EXPECT_EQ(w[2], "0");
    }
    EXPECT_EQ(scan->Ask("close 3"), "ok 1");
    EXPECT_EQ(scan->Finish(), 0);
    StopDevsim();
  }
}

// The probe's sleeps cost nothing: the transfers' 2000 ms after a time-out are seen, not waited.
TEST_F(UsbTransport, TransferThatNeverEndsIsCancelled) {
  ASSERT_TRUE(StartDevsim({"--never-complete"}));
  auto scan = StartClient(kProbe, "xp", "scan");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(scan->Ask("open 0 3 " + kDefaultIds + " " + kMatch), "ok 1");
  EXPECT_EQ(scan->Ask("timeout 50"), "ok 1");

  EXPECT_EQ(scan->Ask("write 0102"), "ok 0 0");
  EXPECT_EQ(scan->Ask("sleeps"), "ok 2000") << "the wait of 50 ms, 2000 ms more, then the cancel";
  EXPECT_EQ(NewTrace(kWritePipe),
            std::vector<std::string>{"trace " + kWritePipe + " write 0102 -> pending"});
  const std::vector<std::string> read = Words(scan->Ask("read 2"));
  ASSERT_EQ(read.size(), 4u);
  EXPECT_NE(read[1], "1");
  EXPECT_EQ(read[2], "0") << "a cancelled read reports nothing";
  EXPECT_EQ(scan->Ask("sleeps"), "ok 2000");
  EXPECT_EQ(NewTrace(kReadPipe),
            std::vector<std::string>{"trace " + kReadPipe + " read 2 -> pending"});

  // The cancelled transfers are over: the pipes close, and open again.
  EXPECT_EQ(scan->Ask("close 3"), "ok 1");
  EXPECT_EQ(Ask("handles"), "0");
  EXPECT_EQ(scan->Ask("open 0 3 " + kDefaultIds + " " + kMatch), "ok 1");
  EXPECT_EQ(scan->Ask("close 3"), "ok 1");
  EXPECT_EQ(scan->Finish(), 0);
}

// Opens of still-image devices, in the probe: an open that finds nothing sleeps 3 times 2000 ms.
TEST_F(UsbTransport, StillImageDevices) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string ids;
    const char* result;
    std::string device;  // the device that was kept open, "" for none
  } cases[] = {
      {"the default device", {}, kDefaultIds, "ok -1", "\\\\.\\USBSCAN0"},
      {"the one with the ids",
       {"--still-image", "2:1234:5678", "--still-image", "5"},
       kDefaultIds,
       "ok -1",
       "\\\\.\\USBSCAN5"},
      {"ids 0 and 0 take the first",
       {"--still-image", "9:1234:5678"},
       "0 0",
       "ok -1",
       "\\\\.\\USBSCAN9"},
      {"a refused descriptor matches no ids",
       {"--refuse-descriptor", "0"},
       kDefaultIds,
       "ok 0",
       ""},
      {"a refused descriptor, any device",
       {"--refuse-descriptor", "0"},
       "0 0",
       "ok -1",
       "\\\\.\\USBSCAN0"},
      {"no still-image device", {"--still-image", "none"}, "0 0", "ok 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartDevsim(c.options));
    auto scan = StartClient(kProbe, "xp", c.name);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(scan->Ask(std::string("open 3 0 ") + c.ids + " " + kMatch), c.result);
    // Every name is tried in each attempt until one matches; what does not match is closed.
    const std::vector<std::string> opens = Words(scan->Ask("opens"));
    std::vector<std::string> opened;
    for (size_t i = 1; i < opens.size(); ++i)
      if (opens[i].size() > 2 && opens[i].compare(opens[i].size() - 2, 2, "|0") == 0)
        opened.push_back(opens[i].substr(0, opens[i].find('|')));
    if (c.device.empty()) {
      EXPECT_EQ(opens.size(), 1u + 3 * 127) << "3 attempts over the 127 names";
      EXPECT_EQ(scan->Ask("sleeps"), "ok 2000,2000,2000");
      EXPECT_EQ(Ask("handles"), "0");
    } else {
      ASSERT_FALSE(opened.empty());
      EXPECT_EQ(opened.back(), c.device);
      EXPECT_EQ(scan->Ask("sleeps"), "ok -");
      EXPECT_EQ(Ask("handles"), "1") << "only the device that matched stays open";
      EXPECT_EQ(scan->Ask("interface"), "ok 3") << "CONN_USBSCAN";
      // The still-image device is the same device as behind the pipes: it echoes.
      EXPECT_EQ(scan->Ask("write 0a0b0c"), "ok 1 3");
      EXPECT_EQ(scan->Ask("read 3"), "ok 1 3 0a0b0c");
      EXPECT_EQ(scan->Ask("close 0"), "ok 1");
      EXPECT_EQ(Ask("handles"), "0");
    }
    EXPECT_EQ(scan->Finish(), 0);
    StopDevsim();
  }
}

}  // namespace

// A scan client killed while its write is still running on a device that never completes it:
// the host sees the process's connection end, ends the transfer and closes the client's handles,
// and the next client opens the device.
TEST_F(UsbTransport, ClientKilledInTheMiddleOfATransfer) {
  ASSERT_TRUE(StartDevsim({"--never-complete"}));
  auto scan = StartClient(kProbe, "xp", "scan");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(scan->Ask("open 0 3 " + kDefaultIds + " " + kMatch), "ok 1");
  // Long enough that the write is still waiting when the process is killed.
  ASSERT_EQ(scan->Ask("timeout 600000"), "ok 1");
  const std::string open_handles = Ask("handles");
  ASSERT_NE(open_handles, "0");

  scan->WriteLine("write 0102");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> pending;
  while (pending.empty() && std::chrono::steady_clock::now() < deadline) {
    pending = NewTrace(kWritePipe);
    if (pending.empty()) sched_yield();
  }
  ASSERT_EQ(pending, std::vector<std::string>{"trace " + kWritePipe + " write 0102 -> pending"});
  scan->Kill();
  EXPECT_TRUE(AwaitHandles("0")) << "the killed client's handles stay open in the host";

  auto next = StartClient(kProbe, "xp", "scan");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(next->Ask("open 0 3 " + kDefaultIds + " " + kMatch), "ok 1");
  EXPECT_EQ(next->Ask("close 3"), "ok 1");
  EXPECT_EQ(Ask("handles"), "0");
  EXPECT_EQ(next->Finish(), 0);
}
