#include "transport/usb_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "call_sequence.h"
#include "transport_fixture.h"

namespace {

using tmx::testhost::CallsNamed;
using tmx::testhost::CountCalls;

class UsbChannelTest : public TransportTest {};

TEST_F(UsbChannelTest, ResolverTakesTheProductIdFirst) {
  AddUsb();
  char path[256] = {};
  // Both ids carry a bit above the low 16: 0x17A11 must be cut to 0x7A11 and 0x20300 to 0x0300
  // before the resolver sees them.
  EXPECT_NE(tmx::ResolveUsbPath(path, sizeof path, 0x17A11, 0x20300, kMatch), 0);
  EXPECT_STREQ(path, kUsbPath);
  const auto control = CallsNamed("Control");
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].args,
            (std::vector<std::string>{"256", std::to_string(kPid), std::to_string(kVid), kMatch}))
      << "size, product id, vendor id (low 16 bits each), match text";
  EXPECT_EQ(CallsNamed("LoadLibraryA")[0].args[0], "morlept.dll");
  EXPECT_EQ(tmx::testhost::LoadedModules(), 0) << "released right after the resolution";
}

TEST_F(UsbChannelTest, ResolverAbsentOrWithoutControl) {
  AddUsb();
  char path[256];
  // Two ways to have no resolver: here the library itself is absent, further down it loads but has
  // no Control. In the second case it must still be unloaded, which the module count of 0 shows.
  tmx::testhost::SetResolver(false);
  EXPECT_EQ(tmx::ResolveUsbPath(path, sizeof path, kVid, kPid, kMatch), 0);
  EXPECT_EQ(tmx::OpenUsbPipe(tmx::UsbPipe::kRead, tmx::GENERIC_READ, 3, tmx::OPEN_EXISTING, 0, kVid,
                             kPid, kMatch),
            tmx::INVALID_HANDLE_VALUE);
  tmx::testhost::SetResolver(true, /*has_control=*/false);
  EXPECT_EQ(tmx::ResolveUsbPath(path, sizeof path, kVid, kPid, kMatch), 0);
  EXPECT_EQ(tmx::testhost::LoadedModules(), 0);
  EXPECT_EQ(tmx::ResolveUsbPath(path, sizeof path, kVid, kPid, nullptr), 0);
  EXPECT_EQ(CountCalls("Control"), 0u);
}

// The code a resolution leaves: a code set beneath stays, a plain "not found" says so, and a find
// leaves the code that stood before. Each case starts from a stale code of an earlier call.
TEST_F(UsbChannelTest, LastErrorOfAResolution) {
  constexpr tmx::DWORD kStale = tmx::ERROR_SERVICE_NOT_ACTIVE;
  const struct {
    const char* what;
    bool device;
    bool resolver;
    bool has_control;
    const char* failing_call;  // fails with ERROR_ACCESS_DENIED
    tmx::DWORD left;
  } cases[] = {
      {"found", true, true, true, nullptr, kStale},
      {"no device", false, true, true, nullptr, tmx::ERROR_FILE_NOT_FOUND},
      {"resolver missing", true, false, true, nullptr, tmx::ERROR_MOD_NOT_FOUND},
      {"no Control export", true, true, false, nullptr, tmx::ERROR_PROC_NOT_FOUND},
      {"a failing call in the resolver", false, true, true, "Control", tmx::ERROR_ACCESS_DENIED},
      {"the release fails", false, true, true, "FreeLibrary", tmx::ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    if (c.device) AddUsb();
    tmx::testhost::SetResolver(c.resolver, c.has_control);
    if (c.failing_call != nullptr)
      tmx::testhost::FailCall(c.failing_call, 1, tmx::ERROR_ACCESS_DENIED);
    char path[256];
    tmx::Sys().SetLastError(kStale);
    EXPECT_EQ(tmx::ResolveUsbPath(path, sizeof path, kVid, kPid, kMatch) != 0, c.left == kStale)
        << c.what;
    EXPECT_EQ(tmx::Sys().GetLastError(), c.left) << c.what;
  }
}

TEST_F(UsbChannelTest, PipeSuffixes) {
  AddUsb();
  const struct {
    tmx::UsbPipe pipe;
    std::string path;
  } cases[] = {{tmx::UsbPipe::kControl, kUsbPath},
               {tmx::UsbPipe::kWrite, std::string(kUsbPath) + "\\PIPE00"},
               {tmx::UsbPipe::kRead, std::string(kUsbPath) + "\\PIPE01"}};
  for (const auto& c : cases) {
    tmx::HANDLE h = tmx::OpenUsbPipe(c.pipe, tmx::GENERIC_READ, 3, tmx::OPEN_EXISTING,
                                     tmx::FILE_FLAG_OVERLAPPED, kVid, kPid, kMatch);
    ASSERT_NE(h, tmx::INVALID_HANDLE_VALUE);
    // Turns the handle back into the host's index: values start at 0x1000 and go up in steps of 4,
    // so 0x1008 is index 2.
    EXPECT_EQ(M().PathOf(static_cast<uint32_t>((reinterpret_cast<uintptr_t>(h) - 0x1000) / 4)),
              c.path);
    EXPECT_EQ(tmx::CloseUsbPipe(h), 1);
  }
  EXPECT_EQ(tmx::CloseUsbPipe(tmx::INVALID_HANDLE_VALUE), 0);
}

TEST_F(UsbChannelTest, ResolvedPathThatDoesNotFit) {
  const struct {
    std::string answer;
    bool control_opens;
    bool read_opens;
  } cases[] = {
      {std::string(256, 'p'), false, false},        // no NUL in the buffer
      {std::string(249, 'p') + '\0', true, false},  // 249 + 7 + NUL > 256
      {std::string(248, 'p') + '\0', true, true},   // just fits
      {std::string(255, 'p') + '\0', true, false},  // the bare path still opens
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    const std::string path = c.answer.substr(0, c.answer.find('\0'));
    auto pipe = std::make_shared<tmx::sim::UsbDataPipe>(usb_, true, true);
    M().AddDevice(path, pipe);
    M().AddDevice(path + "\\PIPE01", pipe);
    tmx::testhost::SetResolverAnswer(c.answer);
    tmx::HANDLE control =
        tmx::OpenUsbPipe(tmx::UsbPipe::kControl, tmx::GENERIC_READ, 3, 3, 0, 1, 1, "x");
    EXPECT_EQ(control != tmx::INVALID_HANDLE_VALUE, c.control_opens) << c.answer.size();
    tmx::Sys().SetLastError(tmx::ERROR_SERVICE_NOT_ACTIVE);
    tmx::HANDLE read = tmx::OpenUsbPipe(tmx::UsbPipe::kRead, tmx::GENERIC_READ, 3, 3, 0, 1, 1, "x");
    EXPECT_EQ(read != tmx::INVALID_HANDLE_VALUE, c.read_opens) << c.answer.size();
    if (!c.read_opens) {
      EXPECT_EQ(tmx::Sys().GetLastError(), tmx::ERROR_FILE_NOT_FOUND)
          << c.answer.size() << ": a path that does not fit counts as not found";
    }
  }
}

// Two zero ids match whatever is there without asking the device, so even one that refuses its
// descriptor matches. Any other pair needs the descriptor: a refusal is no match, and only the low
// 16 bits of the vendor id count, so 0x17A11 matches 0x7A11.
TEST_F(UsbChannelTest, StillImageMatch) {
  const struct {
    uint32_t vid, pid;
    bool refuse;
    int match;
    bool asks;
  } cases[] = {
      {0, 0, false, 1, false},
      {0, 0, true, 1, false},
      {kVid, kPid, false, 1, true},
      {kVid, kPid, true, 0, true},
      {kVid, kPid + 1, false, 0, true},
      {0, kPid, false, 0, true},  // a single zero is no wildcard
      {kVid + 0x10000, kPid, false, 1, true},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty call log, so that asked[0] is this case's own request.
    tmx::testhost::Reset();
    auto device = AddStillImage(0, kVid, kPid);
    device->refuse_descriptor = c.refuse;
    tmx::HANDLE h =
        tmx::Sys().CreateFileA("\\\\.\\USBSCAN0", tmx::GENERIC_READ, 3, nullptr, 3, 0, nullptr);
    EXPECT_EQ(tmx::MatchUsbScanDevice(h, c.vid, c.pid), c.match) << c.vid << ":" << c.pid;
    const auto asked = CallsNamed("DeviceIoControl");
    EXPECT_EQ(!asked.empty(), c.asks);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].args[2], std::string(8, '\0')) << "8 zero bytes in";
      EXPECT_EQ(asked[0].args[5], "8");
    }
  }
}

// Runs each test with both data pipes open for overlapped transfers. The checks in TearDown thus
// cover every way a transfer ends here, failures included: no record or event let go while
// pending, and no event left open.
class OverlappedTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    AddUsb();
    read_ = tmx::OpenUsbPipe(tmx::UsbPipe::kRead, tmx::GENERIC_READ, 3, 3,
                             tmx::FILE_FLAG_OVERLAPPED, kVid, kPid, kMatch);
    write_ = tmx::OpenUsbPipe(tmx::UsbPipe::kWrite, tmx::GENERIC_WRITE, 3, 3,
                              tmx::FILE_FLAG_OVERLAPPED, kVid, kPid, kMatch);
  }
  void TearDown() override {
    EXPECT_EQ(tmx::testhost::ReleasedWhilePending(), 0) << "a record or event released too early";
    EXPECT_EQ(tmx::testhost::OpenEvents(), 0u);
  }
  tmx::HANDLE read_, write_;
};

TEST_F(OverlappedTest, CompletesAtOnce) {
  usb_->reply.assign({1, 2, 3, 4});
  uint8_t buffer[4] = {};
  // Starts at a value no transfer here gives, so the check shows that the count was really
  // written.
  tmx::DWORD count = 99;
  EXPECT_EQ(tmx::OverlappedRead(read_, buffer, 4, &count), 1);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(buffer[3], 4);
  usb_->reply.assign({1, 2});
  // A short read counts as a failure, yet the count is still set, so a caller can use the 2 bytes
  // that came.
  EXPECT_EQ(tmx::OverlappedRead(read_, buffer, 4, &count), 0) << "short";
  EXPECT_EQ(count, 2u) << "the bytes that did arrive";
  EXPECT_EQ(tmx::OverlappedWrite(write_, buffer, 4), 1);
  // The simulated clock has not moved: a transfer that completes at once costs no wait.
  EXPECT_EQ(tmx::testhost::Now(), 0u);
}

TEST_F(OverlappedTest, TimeOutWaitsThenCancelsAndAwaits) {
  usb_->never_complete = true;
  const struct {
    uint32_t timeout;
    uint64_t cost;
  } cases[] = {{7000, 9000}, {0, 2000}, {250, 2250}};
  // The cost is the timeout plus the fixed 2000 ms before the cancel: 250 gives 2250, and a
  // timeout of 0 still costs 2000. Only the read is timed; the write follows the clock check.
  // Three rows of two transfers make the six cancels and six sleeps counted below.
  for (const auto& c : cases) {
    tmx::Proc().m_iotimeout = c.timeout;
    const uint64_t before = tmx::testhost::Now();
    uint8_t buffer[16];
    tmx::DWORD count = 77;
    EXPECT_EQ(tmx::OverlappedRead(read_, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(count, 77u) << "the out count is not written";
    EXPECT_EQ(tmx::testhost::Now() - before, c.cost);
    EXPECT_EQ(tmx::OverlappedWrite(write_, buffer, sizeof buffer), 0);
  }
  EXPECT_EQ(tmx::testhost::CountCalls("CancelIo"), 6u);
  EXPECT_EQ(tmx::testhost::Sleeps(), std::vector<tmx::DWORD>(6, 2000));
}

// A transfer that does not end in time: its own event, the wait, 2000 ms more, the cancel, the
// await of the cancelled transfer, the reset of the event and its close, in this order. It fails
// with the code it had before the await, the pending code, not the cancel's.
TEST_F(OverlappedTest, TimedOutTransferInOrder) {
  usb_->never_complete = true;
  const std::string read_path = std::string(kUsbPath) + "\\PIPE01";
  const std::string write_path = std::string(kUsbPath) + "\\PIPE00";
  for (bool read : {true, false}) {
    // The search starts at this round's first call, or the write round could be satisfied by calls
    // the read round left in the log.
    const size_t from = tmx::testhost::Calls().size();
    uint8_t buffer[16] = {};
    tmx::DWORD count = 0;
    // Clears the code left by the round before, so the pending code must come from this transfer.
    tmx::Sys().SetLastError(0);
    EXPECT_EQ(read ? tmx::OverlappedRead(read_, buffer, sizeof buffer, &count)
                   : tmx::OverlappedWrite(write_, buffer, sizeof buffer),
              0);
    EXPECT_EQ(tmx::Sys().GetLastError(), tmx::ERROR_IO_PENDING) << read;
    const std::string& path = read ? read_path : write_path;
    EXPECT_TRUE(CallsInOrder({{"CreateEventA", {"1", "0"}},
                              {read ? "ReadFile" : "WriteFile", {path, "16", "overlapped"}},
                              {"WaitForSingleObject", {"7000"}},
                              {"Sleep", {"2000"}},
                              {"CancelIo", {path}},
                              {"GetOverlappedResult", {path, "1"}},
                              {"ResetEvent"},
                              {"CloseHandle", {"event"}}},
                             from))
        << read;
  }
}

// A failed wait says nothing about the transfer, which is still pending on the caller's buffer. It
// must be cancelled and awaited before the call returns, or it could write into memory that is no
// longer the caller's.
TEST_F(OverlappedTest, WaitThatFailsStillCancelsAndAwaits) {
  usb_->never_complete = true;
  tmx::testhost::FailCall("WaitForSingleObject", 1, tmx::ERROR_INVALID_HANDLE);
  uint8_t buffer[8];
  tmx::DWORD count = 0;
  EXPECT_EQ(tmx::OverlappedRead(read_, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(tmx::testhost::CountCalls("CancelIo"), 1u);
  EXPECT_TRUE(tmx::testhost::Sleeps().empty()) << "the extra 2000 ms belong to a time-out only";
}

// Without an event there is nothing to wait on, so the read must not be started at all, and the
// caller's count keeps its 5.
TEST_F(OverlappedTest, NoEventNoTransfer) {
  tmx::testhost::FailCall("CreateEventA", 1, tmx::ERROR_NOT_ENOUGH_MEMORY);
  uint8_t buffer[8] = {};
  tmx::DWORD count = 5;
  EXPECT_EQ(tmx::OverlappedRead(read_, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(tmx::testhost::CountCalls("ReadFile"), 0u);
  EXPECT_EQ(count, 5u);
}

// No value is refused or clamped: 0 and the largest one, which Win32 waits take as INFINITE, are
// stored as given.
TEST_F(OverlappedTest, SetIoTimeoutAcceptsEveryValue) {
  for (uint32_t t : {0u, 1u, 5000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(tmx::SetIoTimeout(t), 1);
    EXPECT_EQ(tmx::Proc().m_iotimeout, t);
  }
}

}  // namespace
