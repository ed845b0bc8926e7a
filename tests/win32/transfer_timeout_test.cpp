// A pipe transfer that does not end in time, on real overlapped handles under Wine: the library
// waits m_iotimeout, sleeps 2000 ms, cancels the transfer and awaits its end before it lets go of
// the event and the record. Linked from the library's objects and the Win32 backend; the table of
// platform calls in use is the Win32 one with Sleep recorded instead of done, and the calls around
// the transfer recorded on their way to Windows.
//
// The driver's pipes are named pipes of this process (pipe_server.h), found through morlept.dll
// in this program's folder; a pipe that the server neither reads nor writes never completes. The
// still-image device is the USB driver of the tests (driver/usb_driver.c), holding the transfer
// until it is cancelled and counting the cancel. There the wait is the one the process starts
// with, 7000 ms: it is recorded as asked and waited for at most 50 ms, as the device would not
// answer in 7000 ms either.

// The library's platform header before <windows.h>, whose macros would otherwise replace the names
// of its constants.
#include "platform/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "pipe_server.h"
#include "resolver_log.h"
#include "transport/usb_channel.h"
#include "tulmex/tulmex.h"
#include "usb_driver_client.h"
#include "varnod.h"

namespace {

constexpr uint16_t kVendor = 0x7A11;
constexpr uint16_t kProduct = 0x0300;
constexpr char kMatch[] = "MDL:Tmx 100";

const tmx::PlatformCalls& Win32() { return *tmx::PlatformDefault(); }

// The calls of one transfer, with the handles named: E the transfer's event, R the read pipe, W
// the write pipe, S the still-image device.
std::vector<std::string> g_calls;
tmx::HANDLE g_event = nullptr;

std::string Name(tmx::HANDLE handle) {
  if (handle != nullptr && handle == g_event) return "E";
  if (handle != nullptr && handle == tmx::Proc().m_readpipe) return "R";
  if (handle != nullptr && handle == tmx::Proc().m_writepipe) return "W";
  if (handle != nullptr && handle == tmx::Proc().m_usbscan) return "S";
  return "?";
}

std::string Outcome(tmx::BOOL ok) {
  return ok ? "1" : "0/" + std::to_string(Win32().GetLastError());
}

void RecordedSleep(tmx::DWORD milliseconds) {
  g_calls.push_back("Sleep(" + std::to_string(milliseconds) + ")");
}

tmx::HANDLE RecordedCreateEvent(void* security, tmx::BOOL manual, tmx::BOOL initial,
                                const char* name) {
  g_event = Win32().CreateEventA(security, manual, initial, name);
  g_calls.push_back(std::string("CreateEventA(") + (manual ? "manual" : "auto") + "," +
                    (initial ? "set" : "clear") + ")");
  return g_event;
}

tmx::BOOL RecordedReadFile(tmx::HANDLE file, void* buffer, tmx::DWORD size, tmx::DWORD* moved,
                           tmx::OVERLAPPED* overlapped) {
  const tmx::BOOL ok = Win32().ReadFile(file, buffer, size, moved, overlapped);
  const tmx::DWORD error = Win32().GetLastError();
  g_calls.push_back("ReadFile(" + Name(file) + "," + std::to_string(size) + ")=" + Outcome(ok));
  Win32().SetLastError(error);
  return ok;
}

tmx::BOOL RecordedWriteFile(tmx::HANDLE file, const void* buffer, tmx::DWORD size,
                            tmx::DWORD* moved, tmx::OVERLAPPED* overlapped) {
  const tmx::BOOL ok = Win32().WriteFile(file, buffer, size, moved, overlapped);
  const tmx::DWORD error = Win32().GetLastError();
  g_calls.push_back("WriteFile(" + Name(file) + "," + std::to_string(size) + ")=" + Outcome(ok));
  Win32().SetLastError(error);
  return ok;
}

// The longest wait done for real; a longer one is recorded as asked.
tmx::DWORD g_longest_real_wait = INFINITE;

tmx::DWORD RecordedWait(tmx::HANDLE handle, tmx::DWORD milliseconds) {
  const tmx::DWORD result = Win32().WaitForSingleObject(
      handle, milliseconds < g_longest_real_wait ? milliseconds : g_longest_real_wait);
  g_calls.push_back("WaitForSingleObject(" + Name(handle) + "," + std::to_string(milliseconds) +
                    ")=" + std::to_string(result));
  return result;
}

tmx::BOOL RecordedCancelIo(tmx::HANDLE file) {
  g_calls.push_back("CancelIo(" + Name(file) + ")");
  return Win32().CancelIo(file);
}

tmx::BOOL RecordedResult(tmx::HANDLE file, tmx::OVERLAPPED* overlapped, tmx::DWORD* moved,
                         tmx::BOOL wait) {
  const tmx::BOOL ok = Win32().GetOverlappedResult(file, overlapped, moved, wait);
  const tmx::DWORD error = Win32().GetLastError();
  g_calls.push_back("GetOverlappedResult(" + Name(file) + (wait ? ",wait" : ",no wait") +
                    ")=" + Outcome(ok));
  Win32().SetLastError(error);
  return ok;
}

tmx::BOOL RecordedResetEvent(tmx::HANDLE event) {
  g_calls.push_back("ResetEvent(" + Name(event) + ")");
  return Win32().ResetEvent(event);
}

tmx::BOOL RecordedCloseHandle(tmx::HANDLE handle) {
  g_calls.push_back("CloseHandle(" + Name(handle) + ")");
  return Win32().CloseHandle(handle);
}

tmx::PlatformCalls Recorded() {
  tmx::PlatformCalls calls = Win32();
  calls.Sleep = RecordedSleep;
  calls.CreateEventA = RecordedCreateEvent;
  calls.ReadFile = RecordedReadFile;
  calls.WriteFile = RecordedWriteFile;
  calls.WaitForSingleObject = RecordedWait;
  calls.CancelIo = RecordedCancelIo;
  calls.GetOverlappedResult = RecordedResult;
  calls.ResetEvent = RecordedResetEvent;
  calls.CloseHandle = RecordedCloseHandle;
  return calls;
}

const tmx::PlatformCalls g_recorded = Recorded();

// The calls of a transfer that timed out after `wait` ms, on the handle P ("R", "W" or "S") with a
// piece of `size` bytes.
std::vector<std::string> TimedOut(const char* start, const std::string& pipe, int size,
                                  int wait = 50) {
  return {
      "CreateEventA(manual,clear)",
      std::string(start) + "(" + pipe + "," + std::to_string(size) + ")=0/997",
      "WaitForSingleObject(E," + std::to_string(wait) + ")=258",  // WAIT_TIMEOUT
      "Sleep(2000)",
      "CancelIo(" + pipe + ")",
      "GetOverlappedResult(" + pipe + ",wait)=0/995",  // ERROR_OPERATION_ABORTED: it has ended
      "ResetEvent(E)",
      "CloseHandle(E)",
  };
}

class TransferTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipes_.ok()) << GetLastError();
    ASSERT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_WRITE_READ, kVendor, kProduct, kMatch), 1);
    tmx::PlatformInstall(&g_recorded);
    g_calls.clear();
    g_event = nullptr;
    tmx::SetIoTimeout(50);
  }
  void TearDown() override {
    tmx::PlatformInstall(nullptr);
    DeviceClose(PIPES_ALL);
  }

  wintest::UsbPipes pipes_;
  wintest::Resolver resolver_{pipes_.Description(kVendor, kProduct, kMatch).c_str()};
};

TEST_F(TransferTimeout, ReadThatNeverEndsIsCancelledAndAwaitedBeforeItsEventIsClosed) {
  uint8_t buffer[16] = {};
  uint32_t count = 0xA5A5A5A5;
  const int32_t result = DeviceRead(buffer, sizeof buffer, &count);

  // The code the transfer had when it timed out, not the one its cancel left.
  EXPECT_EQ(result, static_cast<int32_t>(ERROR_IO_PENDING));
  EXPECT_EQ(count, 0xA5A5A5A5u) << "the out count of a cancelled read is not written";
  // The 50 ms wait was real, the 2000 ms sleep was only recorded.
  EXPECT_EQ(g_calls, TimedOut("ReadFile", "R", 16));

  // The cancelled read took nothing: the next one gets the whole reply.
  tmx::SetIoTimeout(5000);
  const std::vector<uint8_t> reply = {'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  ASSERT_TRUE(pipes_.StartReply(reply));
  EXPECT_EQ(DeviceRead(buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(pipes_.FinishReply(5000), 16u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof buffer), reply);
}

TEST_F(TransferTimeout, WriteThatNeverEndsIsCancelledAndDeliversNothing) {
  const std::vector<uint8_t> data(10000, 0x5A);
  uint32_t written = 0xA5A5A5A5;
  EXPECT_EQ(DeviceWrite(data.data(), data.size(), &written), 0);

  // The first piece timed out; no other piece was tried.
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(g_calls, TimedOut("WriteFile", "W", 4096));

  // Nothing of the cancelled piece arrived; the next write arrives whole.
  tmx::SetIoTimeout(5000);
  pipes_.CollectWrites(100, 300);
  const std::vector<uint8_t> next(100, 0x33);
  EXPECT_EQ(DeviceWrite(next.data(), next.size(), &written), 1);
  EXPECT_EQ(pipes_.Writes(), std::vector<std::vector<uint8_t>>{next});
}

// A process that never set a wait nor closed a pipe connection (this test runs alone in its
// process): the still-image transfer waits 7000 ms, 2000 ms more, is cancelled, and its end is
// awaited; the driver sees the cancel.
class StillImageTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wintest::StartUsbDriver()) << wintest::BuiltUsbDriver();
    ASSERT_TRUE(wintest::ResetUsbDevice());
    UsbTestSettings settings{};
    settings.scan_present[0] = 1;
    settings.scan_vendor[0] = kVendor;
    settings.scan_product[0] = kProduct;
    settings.hold = 1;
    ASSERT_TRUE(wintest::SetUsbDevice(settings));
    ASSERT_TRUE(wintest::FeedUsbReply(wintest::Pattern(16, 9)));
    ASSERT_EQ(DeviceOpen(KIND_USBSCAN, PIPES_CONTROL, kVendor, kProduct, kMatch), -1);
    tmx::PlatformInstall(&g_recorded);
    g_calls.clear();
    g_event = nullptr;
    g_longest_real_wait = 50;
  }
  void TearDown() override {
    g_longest_real_wait = INFINITE;
    tmx::PlatformInstall(nullptr);
    DeviceClose(PIPES_CONTROL);
    wintest::ResetUsbDevice();
  }
};

TEST_F(StillImageTimeout, TransferThatNeverEndsIsCancelledAfter7000And2000Ms) {
  struct Case {
    const char* what;
    bool write;
  };
  for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    UsbTestRecord before;
    ASSERT_TRUE(wintest::ReadUsbRecord(&before));
    uint8_t buffer[16] = {};
    uint32_t count = 0xA5A5A5A5;
    const int32_t result = c.write ? DeviceWrite(buffer, sizeof buffer, &count)
                                   : DeviceRead(buffer, sizeof buffer, &count);
    EXPECT_EQ(result, c.write ? 0 : static_cast<int32_t>(ERROR_IO_PENDING));
    EXPECT_EQ(count, 0xA5A5A5A5u) << "the out count of a cancelled transfer is not written";
    EXPECT_EQ(g_calls, TimedOut(c.write ? "WriteFile" : "ReadFile", "S", 16, 7000));

    UsbTestRecord after;
    ASSERT_TRUE(wintest::ReadUsbRecord(&after));
    EXPECT_EQ(after.cancelled, before.cancelled + 1) << "the driver saw the cancel";
    EXPECT_EQ(after.pending, 0u);
    EXPECT_EQ(after.received, 0u);
    EXPECT_EQ(after.reply_left, 16u) << "the cancelled read took nothing";
  }
}

}  // namespace
