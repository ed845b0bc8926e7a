#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "call_sequence.h"
#include "core/os_class.h"
#include "transport/parallel_channel.h"
#include "transport_fixture.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::DWORD;
using tmx::testhost::Calls;
using tmx::testhost::CallsNamed;
using tmx::testhost::CountCalls;
using tmx::testhost::DebugTexts;
using tmx::testhost::Sleeps;

class DeviceConnectionTest : public TransportTest {
 protected:
  // The system's components: the resolver's USB device, still-image devices, the parallel port
  // (ECP driver on the NT family, LPT1 on the 9x family).
  void Components(bool usb, bool still_image, bool parallel) {
    if (usb) AddUsb();
    if (still_image) AddStillImage(5, kVid, kPid);
    // Both forms of the port are added, so it is the system class that decides which one gets
    // opened.
    if (parallel) {
      AddLpt();
      AddEcp();
    }
  }
};

// Gives the low 32 bits in hexadecimal, the same form in which the debug texts show a handle.
std::string Hex(const void* handle) {
  char text[32];
  std::snprintf(text, sizeof text, "%x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
  return text;
}

const std::string kReadPipe = std::string(kUsbPath) + "\\PIPE01";
// The name the port is opened by on classes 4 and 5; class 3 opens LPT1 instead.
const std::string kEcp = "\\\\.\\Quendal1";

// USB and still-image devices are reached on classes 3 and 5 only, and the parallel port on 3, 4
// and 5. The mode can outlast a failure: a pipe or still-image open that fails on a class with USB
// still leaves its own mode, while a class without USB leaves CONN_NONE. For the combined kinds
// the parallel port is the second choice, used when the first stage gives no connection.
TEST_F(DeviceConnectionTest, OpenKindsClassesAndComponents) {
  const struct {
    uint32_t kind;
    int os_class;
    bool usb, still_image, parallel;
    int32_t result;
    int32_t mode;
    int attempts;  // 3 when every attempt failed
  } cases[] = {
      {KIND_USB_PIPES, 5, true, false, false, 1, CONN_USB_PIPES, 1},
      {KIND_USB_PIPES, 3, true, false, false, 1, CONN_USB_PIPES, 1},
      {KIND_USB_PIPES, 4, true, false, true, 0, CONN_NONE, 3},  // no USB on NT 4
      {KIND_USB_PIPES, 2, true, false, true, 0, CONN_NONE, 3},
      {KIND_USB_PIPES, 5, false, false, true, 0, CONN_USB_PIPES, 3},
      {KIND_PARALLEL, 5, true, false, true, 1, CONN_PARALLEL, 1},
      {KIND_PARALLEL, 4, false, false, true, 1, CONN_PARALLEL, 1},
      {KIND_PARALLEL, 3, false, false, true, 1, CONN_PARALLEL, 1},
      {KIND_PARALLEL, 2, false, false, true, 0, CONN_NONE, 3},  // no identification on 95
      {KIND_PARALLEL, 5, false, false, false, 0, CONN_NONE, 3},
      {KIND_USB_OR_PARALLEL, 5, true, false, true, 1, CONN_USB_PIPES, 1},
      {KIND_USB_OR_PARALLEL, 5, false, false, true, 1, CONN_PARALLEL, 1},
      {KIND_USB_OR_PARALLEL, 4, true, false, true, 1, CONN_PARALLEL, 1},
      {KIND_USBSCAN, 5, false, true, false, -1, CONN_USBSCAN, 1},
      {KIND_USBSCAN, 3, false, true, true, -1, CONN_USBSCAN, 1},
      {KIND_USBSCAN, 5, false, false, true, 0, CONN_USBSCAN, 3},
      {KIND_USBSCAN, 4, false, true, true, 0, CONN_NONE, 3},
      {KIND_USBSCAN_OR_PARALLEL, 5, false, false, true, 1, CONN_PARALLEL, 1},
      {KIND_USBSCAN_OR_PARALLEL, 5, false, true, true, -1, CONN_USBSCAN, 1},
      {5, 5, true, true, true, 0, CONN_NONE, 3},  // no such kind
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    OnClass(c.os_class);
    // Cleared so that the check after the open shows that the open worked out the class itself.
    S().m_osclass = 0;
    Components(c.usb, c.still_image, c.parallel);
    const std::string where = "kind " + std::to_string(c.kind) + " class " +
                              std::to_string(c.os_class) + (c.usb ? " usb" : "") +
                              (c.still_image ? " still" : "") + (c.parallel ? " parallel" : "");
    EXPECT_EQ(DeviceOpen(c.kind, PIPES_WRITE_READ, kVid, kPid, kMatch), c.result) << where;
    EXPECT_EQ(S().m_connmode, c.mode) << where;
    EXPECT_EQ(S().m_osclass, c.os_class) << where;
    // A failed attempt is followed by 2000 ms, the third one too, so a failed open has three such
    // sleeps. The parallel stage's own 1000 ms sleeps are left out of the count.
    const size_t failed_sleeps = c.result == 0 ? 3 : 0;
    size_t two_second_sleeps = 0;
    for (DWORD s : Sleeps()) two_second_sleeps += s == 2000;
    EXPECT_EQ(two_second_sleeps, failed_sleeps) << where;
    if (c.os_class != 3 && c.os_class != 5) {
      EXPECT_EQ(CountCalls("Control"), 0u) << where << ": no resolver without USB";
    }
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix. The last text has this form whether the open succeeded or not.
    EXPECT_EQ(DebugTexts().back().rfind("[Device Monitor] HANDEL = ", 0), 0u) << where;
    if (c.result == 0) {
      EXPECT_EQ(M().OpenHandles(), 0u) << where << ": a failed open leaves nothing open";
    }
  }
}

TEST_F(DeviceConnectionTest, PipesOpenWithTheirFlags) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddUsb();
  ASSERT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_ALL, kVid, kPid, kMatch), 1);
  const auto opens = CallsNamed("CreateFileA");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0].args,
            (std::vector<std::string>{kUsbPath, Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "3",
                                      "3", "0"}));
  EXPECT_EQ(opens[1].args, (std::vector<std::string>{std::string(kUsbPath) + "\\PIPE00",
                                                     Arg(tmx::FILE_FLAG_OVERLAPPED), "3", "3",
                                                     Arg(tmx::FILE_FLAG_OVERLAPPED)}));
  EXPECT_EQ(opens[2].args,
            (std::vector<std::string>{std::string(kUsbPath) + "\\PIPE01", Arg(tmx::GENERIC_READ),
                                      "3", "3", Arg(tmx::FILE_FLAG_OVERLAPPED)}));
  EXPECT_EQ(CountCalls("LoadLibraryA"), 3u) << "each pipe resolves the path again";

  // Only the control pipe closes; every close of the pipe connection sets 5000 ms.
  EXPECT_EQ(DeviceClose(PIPES_CONTROL), 1);
  EXPECT_EQ(tmx::Proc().m_ctrlpipe, nullptr);
  EXPECT_NE(tmx::Proc().m_writepipe, nullptr);
  EXPECT_NE(tmx::Proc().m_readpipe, nullptr);
  EXPECT_EQ(tmx::Proc().m_iotimeout, 5000u);
  EXPECT_EQ(M().OpenHandles(), 2u);
  EXPECT_EQ(DeviceClose(PIPES_WRITE_READ), 1);
  EXPECT_EQ(M().OpenHandles(), 0u);
  EXPECT_EQ(S().m_connmode, CONN_USB_PIPES) << "a close leaves the mode";
}

TEST_F(DeviceConnectionTest, SecondOpenDoesNotLeak) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddUsb();
  ASSERT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_ALL, kVid, kPid, kMatch), 1);
  ASSERT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_ALL, kVid, kPid, kMatch), 1);
  EXPECT_EQ(M().OpenHandles(), 3u);
  AddStillImage(0, kVid, kPid);
  ASSERT_EQ(DeviceOpen(KIND_USBSCAN, PIPES_ALL, kVid, kPid, kMatch), -1);
  ASSERT_EQ(DeviceOpen(KIND_USBSCAN, PIPES_ALL, kVid, kPid, kMatch), -1);
  EXPECT_EQ(M().OpenHandles(), 4u);
}

TEST_F(DeviceConnectionTest, UsbOrParallelKeepsGoingAfterAFailedPipe) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddUsb();
  M().RemoveDevice(kUsbPath);  // the control path does not open
  EXPECT_EQ(DeviceOpen(KIND_USB_OR_PARALLEL, PIPES_ALL, kVid, kPid, kMatch), 1);
  EXPECT_EQ(tmx::Proc().m_ctrlpipe, tmx::INVALID_HANDLE_VALUE);
  EXPECT_EQ(S().m_connmode, CONN_USB_PIPES);

  tmx::testhost::Reset();
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddUsb();
  M().RemoveDevice(std::string(kUsbPath) + "\\PIPE01");  // the last pipe fails: parallel next
  AddEcp();
  EXPECT_EQ(DeviceOpen(KIND_USB_OR_PARALLEL, PIPES_ALL, kVid, kPid, kMatch), 1);
  EXPECT_EQ(S().m_connmode, CONN_PARALLEL);
  EXPECT_EQ(tmx::Proc().m_ctrlpipe, nullptr) << "the pipes of a stage without a connection close";
  EXPECT_EQ(M().OpenHandles(), 1u);
}

TEST_F(DeviceConnectionTest, UsbPipesOnlyEndsTheAttemptAtTheFirstFailedPipe) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddUsb();
  M().RemoveDevice(kUsbPath);  // the control pipe does not open; the write and read pipes would
  EXPECT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_ALL, kVid, kPid, kMatch), 0);
  const Step control_open("CreateFileA",
                          {kUsbPath, Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "3", "3", "0"});
  EXPECT_TRUE(CallsInOrder({control_open,
                            {"Sleep", {"2000"}},
                            control_open,
                            {"Sleep", {"2000"}},
                            control_open,
                            {"Sleep", {"2000"}}}))
      << "no other pipe, and no parallel stage, after the control pipe failed";
  EXPECT_EQ(M().OpenHandles(), 0u);
}

// A USB pipe open that finds no device leaves ERROR_FILE_NOT_FOUND over an earlier call's code;
// an open that the system refuses leaves the system's code.
TEST_F(DeviceConnectionTest, FailedPipeOpenLastError) {
  const struct {
    const char* what;
    bool device;
    uint32_t kind;
    DWORD refused;  // what the device's opens fail with, 0 for none
    DWORD left;
  } cases[] = {
      {"pipes only, no device", false, KIND_USB_PIPES, 0, tmx::ERROR_FILE_NOT_FOUND},
      {"pipes then port, no device", false, KIND_USB_OR_PARALLEL, 0, tmx::ERROR_FILE_NOT_FOUND},
      {"pipes only, open refused", true, KIND_USB_PIPES, tmx::ERROR_SHARING_VIOLATION,
       tmx::ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    OnClass(tmx::OSCLASS_NT5PLUS);
    if (c.device) AddUsb();
    if (c.refused != 0) tmx::testhost::FailCall("CreateFileA", 1, c.refused, /*from_on=*/true);
    tmx::Sys().SetLastError(tmx::ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(DeviceOpen(c.kind, PIPES_ALL, kVid, kPid, kMatch), 0) << c.what;
    EXPECT_EQ(tmx::Sys().GetLastError(), c.left) << c.what;
  }
}

TEST_F(DeviceConnectionTest, StillImageScan) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddStillImage(7, kVid + 1, kPid);  // opens, does not match: closed at once
  AddStillImage(9, kVid, kPid);
  EXPECT_EQ(DeviceOpen(KIND_USBSCAN, 0, kVid, kPid, kMatch), -1);
  const auto texts = DebugTexts();
  EXPECT_EQ(texts[0], "[Device Monitor] USBSCAN OPEN!!\n");
  EXPECT_EQ(texts[1], "\\\\.\\USBSCAN0");
  EXPECT_EQ(texts[10], "\\\\.\\USBSCAN9");
  EXPECT_EQ(M().OpenHandles(), 1u);
  EXPECT_EQ(CallsNamed("CreateFileA")[9].args[4], std::to_string(tmx::FILE_FLAG_OVERLAPPED));
  std::vector<Step> scan = {Text("[Device Monitor] USBSCAN OPEN!!\n")};
  for (int n = 0; n <= 9; ++n) {
    const std::string path = "\\\\.\\USBSCAN" + std::to_string(n);
    scan.push_back(Text(path));
    // read and write, shared for reading and writing, an existing device, overlapped
    scan.push_back({"CreateFileA",
                    {path, Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "3", "3",
                     Arg(tmx::FILE_FLAG_OVERLAPPED)}});
    if (n == 7) scan.push_back({"CloseHandle", {path}});  // opened, did not match
  }
  scan.push_back(Text("[Device Monitor] HANDEL = 0\n"));
  EXPECT_TRUE(CallsInOrder(scan));

  tmx::testhost::Reset();
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddStillImage(126, 0x1111, 0x2222);
  EXPECT_EQ(DeviceOpen(KIND_USBSCAN, 0, 0, 0, kMatch), -1) << "0 and 0 take the first that opens";
  tmx::testhost::Reset();
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  EXPECT_EQ(DeviceOpen(KIND_USBSCAN_OR_PARALLEL, 0, kVid, kPid, kMatch), 1);
  EXPECT_EQ(CountCalls("CreateFileA"), 127u + 1u + 1u) << "127 names, the identification, the port";
}

// An open that finds no still-image device leaves what the last open gave, the invalid-handle
// value, in the field; one that opened a device that did not match leaves null. Neither is
// closed again.
TEST_F(DeviceConnectionTest, FailedStillImageScanLeavesWhatTheOpenGave) {
  for (bool last_opens : {false, true}) {
    tmx::testhost::Reset();
    OnClass(tmx::OSCLASS_NT5PLUS);
    if (last_opens) AddStillImage(126, kVid + 1, kPid);
    EXPECT_EQ(DeviceOpen(KIND_USBSCAN, 0, kVid, kPid, kMatch), 0);
    EXPECT_EQ(tmx::Proc().m_usbscan, last_opens ? nullptr : tmx::INVALID_HANDLE_VALUE);
    const size_t closes = CountCalls("CloseHandle");
    EXPECT_EQ(DeviceClose(0), 1);
    EXPECT_EQ(CountCalls("CloseHandle"), closes) << "nothing held, nothing closed";
    EXPECT_EQ(tmx::Proc().m_usbscan, nullptr);
    EXPECT_EQ(M().OpenHandles(), 0u);
  }
}

// The port opens for the identification read and then refuses the connection's own open, in
// every attempt: the field keeps the invalid-handle value the open gave, and nothing uses or
// closes it as a handle.
TEST_F(DeviceConnectionTest, FailedParallelOpenLeavesTheInvalidHandleValue) {
  for (int os_class : {3, 5}) {
    SCOPED_TRACE("class " + std::to_string(os_class));
    tmx::testhost::Reset();
    OnClass(os_class);
    AddLpt();
    AddEcp();
    // The identification request has a different code on each class; the hook needs the right one
    // to know when the identification read is under way.
    const DWORD id_code = os_class == 5 ? 0x16000C : 17;
    // The port is already open when the request is seen, so the failure set here meets the next
    // open, which is the connection's own. The hook sets it again in each of the three attempts; a
    // single failure set up beforehand would hit the identification open instead.
    tmx::testhost::OnCall([id_code](const tmx::testhost::Call& call) {
      if (call.name == "DeviceIoControl" && call.args[1] == std::to_string(id_code))
        tmx::testhost::FailCall("CreateFileA", 1, tmx::ERROR_ACCESS_DENIED);
    });
    EXPECT_EQ(DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch), 0);
    tmx::testhost::OnCall(nullptr);
    EXPECT_EQ(tmx::Proc().m_parhandle, tmx::INVALID_HANDLE_VALUE);
    int invalid_texts = 0;
    for (const auto& t : DebugTexts())
      invalid_texts += t == "[Device Monitor] INVALID_HANDLE_VALUE\n";
    // One text for each of the three attempts on class 5; class 3 fails without writing it.
    EXPECT_EQ(invalid_texts, os_class == 5 ? 3 : 0);

    const size_t closes = CountCalls("CloseHandle");
    uint8_t byte = 0;
    uint32_t count = 7;
    // A failed read gives an error code and not a fixed value, so the check is that the result is
    // anything but 1.
    EXPECT_NE(DeviceRead(&byte, 1, &count), 1);
    EXPECT_NE(DeviceWrite(&byte, 1, &count), 1);
    EXPECT_EQ(DeviceClose(0), 1);
    EXPECT_EQ(CountCalls("CloseHandle"), closes) << "the invalid-handle value is not closed";
    EXPECT_EQ(tmx::Proc().m_parhandle, nullptr);
    EXPECT_EQ(M().OpenHandles(), 0u);
  }
}

// A second parallel open in the same process: its own exclusive handle goes before the
// identification read opens the port, so the check and the new open succeed, and a close then
// leaves the port free for everyone.
TEST_F(DeviceConnectionTest, SecondParallelOpenClosesItsOwnHandleFirst) {
  const struct {
    int os_class;
    std::string port;
    std::string id_open_disposition;
  } cases[] = {{5, kEcp, "3"}, {4, kEcp, "3"}, {3, "LPT1", "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("class " + std::to_string(c.os_class));
    tmx::testhost::Reset();
    OnClass(c.os_class);
    AddLpt();
    AddEcp();
    ASSERT_EQ(DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch), 1);
    const size_t second = Calls().size();
    EXPECT_EQ(DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch), 1);
    EXPECT_TRUE(CallsInOrder(
        {{"Sleep", {"1000"}},
         {"CloseHandle", {c.port}},
         {"CreateFileA",
          {c.port, Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "0", c.id_open_disposition}},
         {"CloseHandle", {c.port}},
         {"CreateFileA", {c.port, Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "0", "3"}}},
        second));
    EXPECT_EQ(S().m_connmode, CONN_PARALLEL);
    EXPECT_EQ(M().OpenHandles(), 1u);
    EXPECT_EQ(DeviceClose(0), 1);
    EXPECT_EQ(M().OpenHandles(), 0u);
    uint8_t status[8] = {};
    EXPECT_EQ(tmx::ReadParallelStatus(status), 1) << "the port is free again";
  }
}

TEST_F(DeviceConnectionTest, IdentificationMismatchInEveryAttempt) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  EXPECT_EQ(DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, "MDL:OTHER"), 0);
  int mismatches = 0;
  for (const auto& t : DebugTexts()) mismatches += t == "Device ID mismatch!!\n";
  EXPECT_EQ(mismatches, 3);
  EXPECT_EQ(S().m_connmode, CONN_NONE);
  EXPECT_EQ(Sleeps(), (std::vector<DWORD>{1000, 2000, 1000, 2000, 1000, 2000}))
      << "each attempt: the parallel stage's 1000 ms, then 2000 ms after it failed";
}

TEST_F(DeviceConnectionTest, NtParallelSetUp) {
  const struct {
    const char* name;
    bool refuse_ecp, refuse_nibble, refuse_method5, refuse_method0, refuse_timeouts;
    int32_t result;
    std::vector<std::string> texts;
  } cases[] = {
      {"ECP",
       false,
       false,
       false,
       false,
       false,
       1,
       {"[Device Monitor] NT Parallel ECP MODE setting!!\n",
        "[Device Monitor] NT Parallel Set Method setting!!\n"}},
      {"nibble",
       true,
       false,
       true,
       false,
       false,
       1,
       {"[Device Monitor] NT Parallel NIbble MODE setting!!\n",
        "[Device Monitor] NT Parallel Set Method setting!!\n"}},
      {"no mode", true, true, false, false, false, 0, {}},
      {"no method",
       false,
       false,
       true,
       true,
       false,
       0,
       {"[Device Monitor] NT Parallel ECP MODE setting!!\n"}},
      {"no time-outs",
       false,
       false,
       false,
       false,
       true,
       0,
       {"[Device Monitor] NT Parallel ECP MODE setting!!\n",
        "[Device Monitor] NT Parallel Set Method setting!!\n",
        "[Device Monitor] NT Parallel Timeout Setting Error!! \n"}},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    OnClass(tmx::OSCLASS_NT5PLUS);
    AddEcp();
    ecp_->refuse_ecp_mode = c.refuse_ecp;
    ecp_->refuse_nibble_mode = c.refuse_nibble;
    ecp_->refuse_method_5 = c.refuse_method5;
    ecp_->refuse_method_0 = c.refuse_method0;
    ecp_->refuse_timeouts = c.refuse_timeouts;
    EXPECT_EQ(DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch), c.result) << c.name;
    std::vector<std::string> setup;
    for (const auto& t : DebugTexts())
      if (t.find("NT Parallel") != std::string::npos) setup.push_back(t);
    std::vector<std::string> expected;
    for (int i = 0; i < (c.result == 1 ? 1 : 3); ++i)
      expected.insert(expected.end(), c.texts.begin(), c.texts.end());
    EXPECT_EQ(setup, expected) << c.name;
    if (c.result == 1) {
      EXPECT_EQ(std::vector<DWORD>(ecp_->timeouts, ecp_->timeouts + 5),
                (std::vector<DWORD>{1500, 0, 15000, 0, 15000}));
    } else {
      EXPECT_EQ(tmx::Proc().m_parhandle, nullptr) << c.name;
      EXPECT_EQ(M().OpenHandles(), 0u) << c.name;
    }
  }
}

TEST_F(DeviceConnectionTest, NinexParallelSetUp) {
  OnClass(tmx::OSCLASS_WIN98);
  AddLpt();
  ASSERT_EQ(DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch), 1);
  EXPECT_EQ(std::vector<DWORD>(lpt_->timeouts, lpt_->timeouts + 5),
            (std::vector<DWORD>{0xFFFFFFFF, 0, 15000, 0, 10000}));
  EXPECT_EQ(CountCalls("OpenSCManagerA"), 0u) << "no ECP driver on the 9x family";
}

class PipeTransferTest : public DeviceConnectionTest {
 protected:
  void SetUp() override {
    DeviceConnectionTest::SetUp();
    OnClass(tmx::OSCLASS_NT5PLUS);
    AddUsb();
    ASSERT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_ALL, kVid, kPid, kMatch), 1);
  }
};

TEST_F(PipeTransferTest, ReadsAndWritesInPieces) {
  std::vector<uint8_t> data(10000);
  std::iota(data.begin(), data.end(), 0);
  uint32_t count = 0;
  EXPECT_EQ(DeviceWrite(data.data(), 10000, &count), 1);
  EXPECT_EQ(count, 10000u);
  // Transfers are split into pieces of at most 4096 bytes: 10000 = 4096 + 4096 + 1808. The count
  // given back is the sum of the pieces, and one mark is written for each.
  EXPECT_EQ(usb_->write_sizes, (std::vector<DWORD>{4096, 4096, 1808}));
  EXPECT_EQ(usb_->received, data);
  int marks = 0;
  for (const auto& t : DebugTexts()) marks += t == "########## -> 1";
  EXPECT_EQ(marks, 3);

  usb_->reply.assign(data.begin(), data.end());
  std::vector<uint8_t> back(10000);
  count = 0;
  EXPECT_EQ(DeviceRead(back.data(), 10000, &count), 1);
  EXPECT_EQ(count, 10000u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(usb_->read_sizes, (std::vector<DWORD>{4096, 4096, 1808}));
}

TEST_F(PipeTransferTest, ReadWritesTheReadPipeHandleFirst) {
  usb_->reply.assign({1, 2, 3});
  uint8_t buffer[3];
  uint32_t count = 0;
  // Taken before the read, so that the HANDEL text written by the open is not mistaken for the one
  // the read writes.
  const size_t from = Calls().size();
  EXPECT_EQ(DeviceRead(buffer, 3, &count), 1);
  EXPECT_TRUE(CallsInOrder({Text("[Device Monitor] HANDEL = " + Hex(tmx::Proc().m_readpipe) + "\n"),
                            {"ReadFile", {kReadPipe, "3", "overlapped"}}},
                           from));
}

// A piece that times out fails with the code the transfer had before the cancel was awaited.
TEST_F(PipeTransferTest, TimedOutPieceReportsThePendingCode) {
  usb_->never_complete = true;
  uint8_t buffer[16];
  uint32_t count = 0;
  // A read reports its failure as the returned code, here 997. A write returns 0 and gives the
  // code in its debug text alone.
  EXPECT_EQ(DeviceRead(buffer, sizeof buffer, &count), static_cast<int32_t>(tmx::ERROR_IO_PENDING));
  EXPECT_EQ(DeviceWrite(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(DebugTexts().back(), "WriteFile Fail nBufferSize=16, LastError=997 \n");
}

TEST_F(PipeTransferTest, SecondPieceFails) {
  std::vector<uint8_t> data(10000, 7);
  // The second transfer fails, so the count stays at the 4096 bytes of the first piece. The text
  // names the size of the failed piece, not the 10000 that were asked for.
  usb_->fail_transfer = 2;
  usb_->fail_error = tmx::ERROR_GEN_FAILURE;
  uint32_t count = 0;
  EXPECT_EQ(DeviceWrite(data.data(), 10000, &count), 0);
  EXPECT_EQ(count, 4096u);
  EXPECT_EQ(DebugTexts().back(), "WriteFile Fail nBufferSize=4096, LastError=31 \n");
  EXPECT_EQ(usb_->write_sizes.size(), 2u) << "stops at the first failed piece";
}

TEST_F(PipeTransferTest, ZeroCounts) {
  uint32_t count = 99;
  uint8_t byte = 0;
  EXPECT_EQ(DeviceWrite(&byte, 0, &count), 0);
  EXPECT_EQ(count, 0u);
  // A read of 0 bytes moves nothing and still counts as failed. It returns the last-error code
  // that was there before, so the test puts a known one in place.
  tmx::Sys().SetLastError(tmx::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DeviceRead(&byte, 0, &count), static_cast<int32_t>(tmx::ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(usb_->read_sizes.empty());
}

// A code of 1 would read as success: the read reports ERROR_GEN_FAILURE instead and leaves it as
// the last error too, whether the transfer failed with 1 or an earlier call left 1 standing (a
// count of 0 reads nothing and reports the code as it stands). Other codes pass as they are.
TEST_F(PipeTransferTest, LastErrorOfOneIsNotReportedAsSuccess) {
  struct Case {
    const char* what;
    bool transfer_fails;  // with `code`; else `code` stands before a read of 0 bytes
    DWORD code;
    DWORD reported;
  };
  const Case cases[] = {
      {"the transfer fails with 1", true, 1, tmx::ERROR_GEN_FAILURE},
      {"the transfer fails with 5", true, tmx::ERROR_ACCESS_DENIED, tmx::ERROR_ACCESS_DENIED},
      {"1 stands, 0 bytes", false, 1, tmx::ERROR_GEN_FAILURE},
      {"1062 stands, 0 bytes", false, tmx::ERROR_SERVICE_NOT_ACTIVE, tmx::ERROR_SERVICE_NOT_ACTIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buffer[16];
    uint32_t count = 0;
    if (c.transfer_fails) {
      usb_->fail_transfer = 1;
      usb_->fail_error = c.code;
      tmx::Sys().SetLastError(tmx::ERROR_SUCCESS);
    } else {
      tmx::Sys().SetLastError(c.code);
    }
    EXPECT_EQ(DeviceRead(buffer, c.transfer_fails ? sizeof buffer : 0, &count),
              static_cast<int32_t>(c.reported));
    EXPECT_EQ(tmx::Sys().GetLastError(), c.reported) << "the last error agrees with the result";
  }
}

TEST_F(PipeTransferTest, TimeOutCostsTheWaitAndTwoSeconds) {
  usb_->never_complete = true;
  uint8_t buffer[16];
  uint32_t count = 0;
  const uint64_t before = tmx::testhost::Now();
  EXPECT_NE(DeviceRead(buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(tmx::testhost::Now() - before, 9000u) << "7000 ms, then 2000 ms, then cancel";
  EXPECT_EQ(tmx::testhost::ReleasedWhilePending(), 0);

  // The new value replaces the 7000 ms wait but not the fixed 2000 ms after it, so the write below
  // takes 1500 + 2000 = 3500 ms.
  EXPECT_EQ(SetDeviceTimeout(1500), 1);
  EXPECT_EQ(DebugTexts().back(), "[Device Monitor] USB :: SetDeviceTimeout(1500)\n");
  const uint64_t again = tmx::testhost::Now();
  EXPECT_EQ(DeviceWrite(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(tmx::testhost::Now() - again, 3500u);
}

TEST_F(PipeTransferTest, ControlRequestsGoToTheControlPipe) {
  usb_->status = std::string("\x1b\xf3\x01\x07", 4);
  uint8_t request[8] = {0x1b, 0x2a, 0, 8, 1, 1, 0, 0};
  uint8_t reply[8] = {};
  uint32_t returned = 0;
  EXPECT_EQ(GetDeviceIoControl(0x22003C, request, 8, reply, 8, &returned), 1);
  // The count is what the device sent, 4 bytes, not the 8 bytes of room in the reply buffer.
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(reply[3], 7);
  EXPECT_EQ(DebugTexts().back(), "USB");
  EXPECT_EQ(GetDeviceIoControl(0x22003C, request, 8, reply, 8, nullptr), 0) << "no count: refused";
}

TEST_F(DeviceConnectionTest, ParallelTransfers) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  ASSERT_EQ(DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch), 1);
  const uint8_t command[3] = {1, 2, 3};
  uint32_t count = 0;
  EXPECT_EQ(DeviceWrite(command, 3, &count), 1);
  EXPECT_EQ(printer_.received, (std::vector<uint8_t>{1, 2, 3}));
  printer_.reply.assign({9, 8});
  uint8_t reply[4] = {};
  tmx::Sys().SetLastError(tmx::ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeviceRead(reply, 4, &count), static_cast<int32_t>(tmx::ERROR_ACCESS_DENIED))
      << "a short read gives the last-error code";
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DebugTexts().back(), "[Device Monitor] Read Error!! -> GetLasetError 5\n");
  EXPECT_EQ(ecp_->directions.back(), 0u);
  EXPECT_EQ(*(ecp_->directions.end() - 2), 1u) << "write, then read";
  printer_.reply.assign({7});
  const size_t read = Calls().size();
  tmx::Sys().SetLastError(tmx::ERROR_INVALID_FUNCTION);
  EXPECT_EQ(DeviceRead(reply, 4, &count), static_cast<int32_t>(tmx::ERROR_GEN_FAILURE))
      << "a code of 1 would read as success";
  EXPECT_EQ(tmx::Sys().GetLastError(), tmx::ERROR_GEN_FAILURE);
  EXPECT_TRUE(CallsInOrder({Text("[Device Monitor] HANDEL = 0\n"),
                            {"DeviceIoControl", {kEcp, "1581064", std::string(4, '\0')}},
                            {"ReadFile", {kEcp, "4", "sync"}},
                            Text("[Device Monitor] Read Error!! -> GetLasetError 1\n")},
                           read))
      << "the text shows the code as the system gave it";

  EXPECT_EQ(SetDeviceTimeout(700), 0);
  EXPECT_EQ(std::vector<DWORD>(ecp_->timeouts, ecp_->timeouts + 5),
            (std::vector<DWORD>{1500, 0, 700, 0, 700}));
  EXPECT_EQ(GetDeviceIoControl(0x1B0020, nullptr, 0, reply, 4, &count), 0)
      << "too small: refused by the driver";
  EXPECT_EQ(DebugTexts().back(), "Parallel");

  S().m_connmode = CONN_USBSCAN;  // on the NT family requests go to the parallel handle
  DWORD timeouts[5] = {};
  EXPECT_EQ(GetDeviceIoControl(0x1B0020, nullptr, 0, timeouts, 20, &count), 1);
  S().m_connmode = CONN_PARALLEL;
  EXPECT_EQ(DeviceClose(PIPES_ALL), 1);
  EXPECT_EQ(tmx::Proc().m_parhandle, nullptr);
  EXPECT_EQ(M().OpenHandles(), 0u);
}

TEST_F(DeviceConnectionTest, NinexControlRequestsSendNothing) {
  OnClass(tmx::OSCLASS_WIN98);
  AddLpt();
  ASSERT_EQ(DeviceOpen(KIND_PARALLEL, 0, kVid, kPid, kMatch), 1);
  uint32_t count = 0;
  EXPECT_EQ(GetDeviceIoControl(17, nullptr, 0, nullptr, 0, &count), 0);
  EXPECT_EQ(SetDeviceTimeout(900), 0);
  EXPECT_EQ(DebugTexts().back(), "[Device Monitor] Parallel 9x :: SetDeviceTimeout(900)\n");
  EXPECT_EQ(std::vector<DWORD>(lpt_->timeouts, lpt_->timeouts + 5),
            (std::vector<DWORD>{0xFFFFFFFF, 0, 900, 0, 900}));
}

TEST_F(DeviceConnectionTest, StillImageHandleBelongsToItsProcess) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddStillImage(0, kVid, kPid);
  ASSERT_EQ(DeviceOpen(KIND_USBSCAN, 0, kVid, kPid, kMatch), -1);
  usb_->reply.assign({1, 2, 3, 4});
  uint8_t buffer[4];
  uint32_t count = 0;
  EXPECT_EQ(DeviceRead(buffer, 4, &count), 1);
  EXPECT_EQ(S().m_usbscan, nullptr) << "the shared record holds no handle of this process";

  const tmx::ProcessState mine = tmx::Proc();
  tmx::Proc() = tmx::ProcessState{};  // another process: it sees the mode, holds no handle
  EXPECT_NE(DeviceRead(buffer, 4, &count), 1);
  EXPECT_EQ(DeviceWrite(buffer, 4, &count), 0);
  EXPECT_EQ(DeviceClose(0), 1);
  EXPECT_EQ(M().OpenHandles(), 1u) << "its close finds nothing to close";
  tmx::Proc() = mine;
  EXPECT_EQ(DeviceClose(0), 1);
  EXPECT_EQ(M().OpenHandles(), 0u);
}

TEST_F(DeviceConnectionTest, NullBuffersAndCounts) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddUsb();
  ASSERT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_ALL, kVid, kPid, kMatch), 1);
  uint32_t count = 0;
  uint8_t byte = 0;
  EXPECT_EQ(DeviceRead(nullptr, 4, &count), static_cast<int32_t>(tmx::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DeviceRead(&byte, 1, nullptr), static_cast<int32_t>(tmx::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DeviceWrite(nullptr, 4, &count), 0);
  EXPECT_EQ(DeviceWrite(&byte, 1, nullptr), 0);
  EXPECT_TRUE(usb_->read_sizes.empty());
  EXPECT_TRUE(usb_->write_sizes.empty());
}

TEST_F(DeviceConnectionTest, ModeNoneMovesNothing) {
  uint32_t count = 5;
  uint8_t byte = 0;
  EXPECT_EQ(DeviceWrite(&byte, 1, &count), 0);
  // Without a connection the read reports the code an earlier call left, never 1.
  tmx::Sys().SetLastError(tmx::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(DeviceRead(&byte, 1, &count), static_cast<int32_t>(tmx::ERROR_SERVICE_NOT_ACTIVE));
  tmx::Sys().SetLastError(tmx::ERROR_INVALID_FUNCTION);
  EXPECT_EQ(DeviceRead(&byte, 1, &count), static_cast<int32_t>(tmx::ERROR_GEN_FAILURE));
  EXPECT_EQ(tmx::Sys().GetLastError(), tmx::ERROR_GEN_FAILURE);
  EXPECT_EQ(SetDeviceTimeout(10), 0);
  EXPECT_EQ(DeviceClose(0), 1);
  EXPECT_EQ(tmx::Proc().m_iotimeout, 7000u);
}

}  // namespace
