// The poll cycle: which alerts reach the window, in which order, and the interval it leaves, for
// every system class and transport, over several cycles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "call_sequence.h"
#include "core/os_class.h"
#include "monitor/poll_cycle.h"
#include "transport_fixture.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::testhost::CountCalls;
using tmx::testhost::DebugTexts;
using Alerts = std::vector<std::pair<uint32_t, uint32_t>>;  // (wParam, lParam) of each post

// An arbitrary non-null value. The tests only compare it with the window recorded for each post.
const auto kWindow = reinterpret_cast<TulmexWindow>(uintptr_t{0x2b04e});
// The length is given because the third byte is zero: built from the bare literal, the string
// would end after 1B 2A and no longer be a full reply of 8 bytes.
const std::string kReply1("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8);

constexpr uint32_t kPresent = ALERT_DEVICE_PRESENT, kAbsent = ALERT_DEVICE_ABSENT;
constexpr uint32_t kR1 = ALERT_REPLY_1, kR2 = ALERT_REPLY_2, kR3 = ALERT_REPLY_3;

// PollOnce is called directly on the test's own thread, so no polling thread or clock takes part
// and a test decides exactly how many cycles run.
class PollCycleTest : public TransportTest {
 protected:
  // One cycle; the alerts it posted, each checked to be WM_DEVICE_ALERT to the registered window.
  Alerts Cycle() {
    // The record of posts grows over a whole test, so the count taken before the cycle marks where
    // its own alerts begin. Without it a second cycle would also return the alerts of the first.
    const size_t before = tmx::testhost::Posts().size();
    tmx::PollOnce();
    const auto posts = tmx::testhost::Posts();
    Alerts alerts;
    for (size_t i = before; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i].message, WM_DEVICE_ALERT);
      // The window is read from the shared record after the cycle. A case without a window
      // therefore still passes, as long as its presence alert was posted with the same value the
      // record holds.
      EXPECT_EQ(posts[i].window, S().m_alertwnd.load());
      alerts.emplace_back(static_cast<uint32_t>(posts[i].wparam),
                          static_cast<uint32_t>(posts[i].lparam));
    }
    return alerts;
  }
};

enum Parallel { kNoParallel, kParallel };

// The rows fill the fields by position, so a new field belongs at the end, with a default, or
// every row has to change. Rows that leave out the last value expect an interval of 1000.
struct CycleCase {
  const char* name;
  int os_class;
  bool usb;
  Parallel parallel;
  std::string device_id;  // empty: the default identification
  std::string parallel_status, usb_status;
  bool refuse_usb = false, usb_only = false, window = true;
  // A value of 1500 puts the record in the state that a missed parallel identification leaves.
  // Such rows show that finding the device on USB keeps 1500, while a successful parallel
  // identification brings back 1000.
  uint32_t interval_before = 1000;
  // The number of entries is the number of cycles run. An empty entry still runs a cycle, which
  // must then post nothing.
  std::vector<Alerts> cycles;  // the alerts of each cycle in turn
  uint32_t interval_after = 1000;
};

// The second number of a reply alert is byte 3 of the status: 1B F3 01 07 gives 7 and 1B 2A 00 08
// gives 8. The presence alert carries the same byte when the device was identified on the parallel
// port, but 0 when it was found on USB or when the status read came back short.
TEST_F(PollCycleTest, AlertsAndIntervalPerClassAndTransport) {
  // The length adds up as 8 for the MFG field, 11 for the MDL field, 7 for the DEVMON key and 4
  // status bytes. Changing any of the text means changing the 30 as well.
  const std::string devmon2 = std::string("MFG:Sim;MDL:TX-300;DEVMON:\x1b\xf3\x01\x07", 30);
  // clang-format off
  const std::vector<CycleCase> cases = {
      // name, class, USB device, parallel device, identification, parallel status, USB status,
      // USB request refused, USB only, window, interval before, alerts per cycle, interval after
      {"5: USB, reply 1", 5, true, kNoParallel, "", "", kReply1, false, false, true, 1000,
       {{{kPresent, 0}, {kR1, 8}}, {{kPresent, 0}, {kR1, 8}}, {{kPresent, 0}, {kR1, 8}}}},
      {"5: USB, reply 2", 5, true, kNoParallel, "", "", "\x1b\xf3\x01\x07zzzz", false, false, true,
       1000, {{{kPresent, 0}, {kR2, 7}}, {{kPresent, 0}, {kR2, 7}}}},
      {"5: USB, reply 3", 5, true, kNoParallel, "", "",
       std::string("\x1b\x2a\x00\x08\x03\x01\x00\xff", 8), false, false, true, 1000,
       {{{kPresent, 0}, {kR3, 8}}}},
      {"5: USB, reply 1 but for byte 7", 5, true, kNoParallel, "", "",
       std::string("\x1b\x2a\x00\x08\x01\x01\x00\x99", 8), false, false, true, 1000,
       {{{kPresent, 0}, {kR1, 8}}}},
      {"5: USB, 1B F3 02 is no reply", 5, true, kNoParallel, "", "", "\x1b\xf3\x02\x07", false,
       false, true, 1000, {{{kPresent, 0}}}},
      {"5: USB, reply 1 but for byte 6", 5, true, kNoParallel, "", "",
       std::string("\x1b\x2a\x00\x08\x01\x01\x01\x00", 8), false, false, true, 1000,
       {{{kPresent, 0}}}},
      {"5: USB, request refused", 5, true, kNoParallel, "", "", kReply1, true, false, true, 1000,
       {{{kPresent, 0}}, {{kPresent, 0}}}},
      {"5: USB, empty reply", 5, true, kNoParallel, "", "", "", false, false, true, 1000,
       {{{kPresent, 0}}}},
      {"5: USB, no window: presence only", 5, true, kNoParallel, "", "", kReply1, false, false,
       false, 1000, {{{kPresent, 0}}, {{kPresent, 0}}}},
      {"5: USB found after parallel misses: interval kept", 5, true, kNoParallel, "", "", kReply1,
       false, false, true, 1500, {{{kPresent, 0}, {kR1, 8}}}, 1500},
      {"5: USB only, no USB device", 5, false, kParallel, "", kReply1, "", false, true, true, 1000,
       {{{kAbsent, 0}}, {{kAbsent, 0}}, {{kAbsent, 0}}}, 1000},
      {"5: USB only after parallel misses", 5, false, kParallel, "", kReply1, "", false, true, true,
       1500, {{{kAbsent, 0}}}, 1500},
      {"5: parallel, status read", 5, false, kParallel, "", kReply1, "", false, false, true, 1500,
       {{{kPresent, 8}, {kR1, 8}}, {{kPresent, 8}, {kR1, 8}}}, 1000},
      {"5: parallel, short status read", 5, false, kParallel, "", "\x1b\x2a\x00", "", false, false,
       true, 1000, {{{kPresent, 0}}}},
      {"5: nothing", 5, false, kNoParallel, "", "", "", false, false, true, 1000,
       {{}, {{kAbsent, 0}}, {{kAbsent, 0}}}, 1500},
      {"4: DEVMON reply 2", 4, false, kParallel, devmon2, kReply1, "", false, false, true, 1000,
       {{{kPresent, 7}, {kR2, 7}}, {{kPresent, 7}, {kR2, 7}}}},
      {"4: status read", 4, false, kParallel, "", "\x1b\xf3\x01\x09", "", false, false, true, 1500,
       {{{kPresent, 9}, {kR2, 9}}}, 1000},
      {"4: status read, no window", 4, false, kParallel, "", kReply1, "", false, false, false, 1000,
       {{{kPresent, 8}}}},
      {"4: device missing", 4, false, kNoParallel, "", "", "", false, false, true, 1000,
       {{}, {{kAbsent, 0}}, {{kAbsent, 0}}}, 1500},
      {"4: USB device is not looked for", 4, true, kNoParallel, "", "", kReply1, false, false, true,
       1000, {{}, {{kAbsent, 0}}}, 1500},
      {"4: USB only", 4, false, kParallel, "", kReply1, "", false, true, true, 1000, {{}, {}}},
      {"3: LPT1, status read", 3, false, kParallel, "", kReply1, "", false, false, true, 1000,
       {{{kPresent, 8}, {kR1, 8}}}},
      {"3: USB", 3, true, kParallel, "", kReply1, "\x1b\xf3\x01\x05", false, false, true, 1000,
       {{{kPresent, 0}, {kR2, 5}}}},
      {"2: no identification method", 2, false, kParallel, "", kReply1, "", false, false, true,
       1000, {{}, {{kAbsent, 0}}, {{kAbsent, 0}}}, 1500},
      {"2: USB only", 2, true, kParallel, "", kReply1, kReply1, false, true, true, 1000, {{}}},
      {"1: nothing at all", 1, true, kParallel, "", kReply1, kReply1, false, false, true, 1000,
       {{}, {}}},
  };
  // clang-format on
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that expect no device follow rows that added one, so each row relies on this reset to
    // start with an empty machine and a fresh shared record.
    tmx::testhost::Reset();
    // The printers belong to the fixture and outlive a row, so they go back to their defaults
    // before the row's own fields are applied.
    printer_ = tmx::sim::ParallelPrinter{};
    *usb_ = tmx::sim::UsbPrinter{};
    // The default identification contains kMatch, the same string that DeviceCheck is given below,
    // so a parallel device in such a row is recognised as the wanted one.
    printer_.device_id =
        c.device_id.empty() ? std::string("MFG:Sim;CMD:RAW;") + kMatch + ";" : c.device_id;
    printer_.status = c.parallel_status;
    usb_->status = c.usb_status;
    usb_->refuse_status = c.refuse_usb;
    if (c.usb) AddUsb();
    // The condition groups as (class 3 or class 2) ? LPT : ECP, so classes 2 and 3 get an LPT port
    // and the remaining classes get the ECP device.
    if (c.parallel == kParallel) c.os_class == 3 || c.os_class == 2 ? AddLpt() : AddEcp();
    OnClass(c.os_class);
    DeviceCheck(kMatch, kVid, kPid, c.usb_only ? 1 : 0);
    // This comes after DeviceCheck so that no connection mode left by that call reaches the first
    // cycle. The window and the interval are set late for the same reason.
    S().m_connmode = CONN_NONE;
    if (c.window) S().m_alertwnd = kWindow;
    S().m_pollinterval = c.interval_before;
    // Nothing is reset between the cycles of a row, because later ones depend on what earlier ones
    // left. With no device in class 5, the first cycle posts nothing and the second and third each
    // report the absence.
    for (size_t i = 0; i < c.cycles.size(); ++i) EXPECT_EQ(Cycle(), c.cycles[i]) << "cycle " << i;
    EXPECT_EQ(S().m_pollinterval, c.interval_after);
    // A cycle has to release each library it loads. In a polling loop, one left over per cycle
    // would add up without end.
    EXPECT_EQ(tmx::testhost::LoadedModules(), 0);
    EXPECT_EQ(M().OpenHandles(), 0u) << "every handle of a cycle is closed within it";
  }
}

// Both devices and a window are in place, so the class is the only thing that can hold the cycle
// back. The values lie on both sides of the range: -1, 0 and 1 below it, 6 above it.
TEST_F(PollCycleTest, ClassesOutsideTwoToFiveDoNothing) {
  AddUsb();
  AddEcp();
  DeviceCheck(kMatch, kVid, kPid, 0);
  S().m_alertwnd = kWindow;
  for (int os_class : {-1, 0, 1, 6}) {
    // The count is taken anew for each class, and the cycle must not add a single recorded
    // platform call, not even a failed attempt to open a device.
    const size_t calls = tmx::testhost::Calls().size();
    S().m_osclass = os_class;
    EXPECT_TRUE(Cycle().empty()) << os_class;
    EXPECT_EQ(tmx::testhost::Calls().size(), calls) << os_class;
  }
}

// A DEVMON status in the identification takes the place of the status read.
TEST_F(PollCycleTest, DevmonStatusMakesNoPortStatusRead) {
  AddEcp();
  printer_.device_id = std::string("MFG:Sim;MDL:TX-300;DEVMON:\x1b\xf3\x01\x07", 30);
  OnClass(tmx::OSCLASS_NT4);
  DeviceCheck(kMatch, kVid, kPid, 0);
  const size_t reads = CountCalls("ReadFile");
  S().m_alertwnd = kWindow;
  EXPECT_EQ(Cycle(), (Alerts{{kPresent, 7}, {kR2, 7}}));
  EXPECT_EQ(CountCalls("ReadFile"), reads);
  EXPECT_EQ(S().m_connmode, CONN_PARALLEL);
}

TEST_F(PollCycleTest, IntervalFollowsTheParallelIdentification) {
  AddEcp();
  printer_.status = kReply1;
  OnClass(tmx::OSCLASS_NT4);
  DeviceCheck(kMatch, kVid, kPid, 0);
  S().m_alertwnd = kWindow;
  EXPECT_EQ(Cycle(), (Alerts{{kPresent, 8}, {kR1, 8}}));
  M().RemoveDevice(tmx::sim::kEcpDevice);
  EXPECT_EQ(Cycle(), Alerts{}) << "the first miss is not reported";
  EXPECT_EQ(S().m_pollinterval, 1500u);
  EXPECT_EQ(S().m_connmode, CONN_NONE);
  EXPECT_EQ(Cycle(), (Alerts{{kAbsent, 0}}));
  EXPECT_EQ(Cycle(), (Alerts{{kAbsent, 0}}));
  M().AddDevice(tmx::sim::kEcpDevice, ecp_);
  EXPECT_EQ(Cycle(), (Alerts{{kPresent, 8}, {kR1, 8}}));
  EXPECT_EQ(S().m_pollinterval, 1000u);
}

// The device is not found on USB at the start of the cycle, but answers the status request at
// its end (plugged in meanwhile): a reply shorter than 8 bytes replaces the whole buffer, so no
// byte of the parallel read before it is classified with it.
TEST_F(PollCycleTest, ShortUsbReplyReplacesTheParallelStatus) {
  AddUsb();
  AddEcp();
  printer_.status = kReply1;
  usb_->status = "\x1b\xf3\x01";
  OnClass(tmx::OSCLASS_NT5PLUS);
  DeviceCheck(kMatch, kVid, kPid, 0);
  S().m_alertwnd = kWindow;
  tmx::testhost::FailCall("LoadLibraryA", 1, tmx::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(Cycle(), (Alerts{{kPresent, 8}, {kR2, 0}}));
}

TEST_F(PollCycleTest, QueryUsbStatusRequestAndTexts) {
  AddUsb();
  usb_->status = "\x1b\xf3\x01\x07";
  OnClass(tmx::OSCLASS_NT5PLUS);
  DeviceCheck(kMatch, kVid, kPid, 0);
  const Step ask = Text("[Device Monitor11] : DeviceIoControl\n");
  const Step request{"DeviceIoControl"};
  const Step done = Text("[Device Monitor11] : DeviceIoControl Done\n");
  const Step close{"CloseHandle"};
  // The texts and the pipe's close in the order they are made: "Done" before the close.
  struct Case {
    const char* name;
    std::string status;
    bool refuse, unplugged;
    int result;
    tmx::DWORD count;
    std::vector<Step> steps;
  } cases[] = {
      {"answered", "\x1b\xf3\x01\x07", false, false, 1, 4, {ask, request, done, close}},
      {"refused", "\x1b\xf3\x01\x07", true, false, 0, 0, {ask, request, close}},
      {"empty",
       "",
       false,
       false,
       0,
       0,
       {ask, request, done, close, Text("Noting!!!!!!!!!!!!!!\n")}},
      {"no device", "", false, true, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb_->status = c.status;
    usb_->refuse_status = c.refuse;
    if (c.unplugged) M().RemoveDevice(kUsbPath);
    const size_t calls = tmx::testhost::Calls().size();
    const size_t texts = DebugTexts().size();
    uint8_t out[8] = {};
    tmx::DWORD count = 99;
    EXPECT_EQ(tmx::QueryUsbStatus(out, sizeof out, &count), c.result);
    if (!c.unplugged) {
      EXPECT_EQ(count, c.count);
    }
    EXPECT_TRUE(CallsInOrder(c.steps, calls));
    if (c.steps.empty()) {
      EXPECT_EQ(DebugTexts().size(), texts) << "no text without a device";
    }
    EXPECT_EQ(M().OpenHandles(), 0u);
  }
  // The request went to the bare control path, with exactly the 8 request bytes, synchronously.
  const auto controls = tmx::testhost::CallsNamed("DeviceIoControl");
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls.front().args[0], kUsbPath);
  EXPECT_EQ(controls.front().args[1], std::to_string(tmx::IOCTL_USB_STATUS_QUERY));
  EXPECT_EQ(controls.front().args[2], std::string("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8));
  EXPECT_EQ(controls.front().args[5], "8");
  const auto opens = tmx::testhost::CallsNamed("CreateFileA");
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back().args,
            (std::vector<std::string>{kUsbPath, std::to_string(tmx::GENERIC_READ), "3", "3", "0"}));
}

// Reply 1 is 1B 2A 00 08 01 01 00 and reply 3 differs from it only in byte 4, which is 03; byte 7
// is free in both. Reply 2 is decided by 1B F3 01 alone, even when bytes of another reply follow.
// Apart from the all-zero row, each near miss changes a single byte of one of these patterns.
TEST(ClassifyStatus, PatternsAndNearMisses) {
  struct Case {
    std::string bytes;
    tmx::StatusKind kind;
  } cases[] = {
      {std::string("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8), tmx::STATUS_REPLY_1},
      {std::string("\x1b\x2a\x00\x08\x01\x01\x00\xff", 8), tmx::STATUS_REPLY_1},
      {std::string("\x1b\x2a\x00\x08\x03\x01\x00\x00", 8), tmx::STATUS_REPLY_3},
      {std::string("\x1b\xf3\x01\x00\x00\x00\x00\x00", 8), tmx::STATUS_REPLY_2},
      {std::string("\x1b\xf3\x01\x2a\x00\x08\x01\x01", 8), tmx::STATUS_REPLY_2},
      {std::string("\x1b\xf3\x02\x00\x00\x00\x00\x00", 8), tmx::STATUS_NONE},
      {std::string("\x1b\xf4\x01\x00\x00\x00\x00\x00", 8), tmx::STATUS_NONE},
      {std::string("\x1c\xf3\x01\x00\x00\x00\x00\x00", 8), tmx::STATUS_NONE},
      {std::string("\x1b\x2a\x00\x08\x02\x01\x00\x00", 8), tmx::STATUS_NONE},
      {std::string("\x1b\x2a\x00\x08\x01\x02\x00\x00", 8), tmx::STATUS_NONE},
      {std::string("\x1b\x2a\x00\x09\x01\x01\x00\x00", 8), tmx::STATUS_NONE},
      {std::string("\x1b\x2a\x00\x08\x03\x01\x01\x00", 8), tmx::STATUS_NONE},
      {std::string("\x1b\x2a\x01\x08\x01\x01\x00\x00", 8), tmx::STATUS_NONE},
      {std::string(8, '\0'), tmx::STATUS_NONE},
  };
  for (const Case& c : cases) {
    uint8_t status[8];
    // Copies a fixed 8 bytes, so a new row must be built with an explicit length of 8; a shorter
    // string would be read past its end.
    std::memcpy(status, c.bytes.data(), 8);
    EXPECT_EQ(tmx::ClassifyStatus(status), c.kind);
  }
}

}  // namespace
