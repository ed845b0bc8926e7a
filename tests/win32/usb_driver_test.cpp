// The USB driver of the tests (driver/usb_driver.c) asked directly, as the library asks it: what
// the scenarios of the other tests rely on. Paths and their refusals, the status request, reads
// and writes, transfers held until a cancel or the end of their handle, still-image devices, and
// the bounds of the test-only requests.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "usb_driver_client.h"
#include "usb_driver_fixture.h"

namespace {

// This device opens only while scan_present[0] is set, so a test calls SetUsbDevice with it before
// opening the path.
constexpr char kScan0[] = "\\\\.\\USBSCAN0";

// Sharing read and write lets the test hold this handle while other code opens the same path, as
// Record() does with the control path. Without flags the handle is synchronous and a transfer
// returns only when it has ended; tests that need a pending transfer pass FILE_FLAG_OVERLAPPED.
// Failure is INVALID_HANDLE_VALUE, not null, and the caller closes the handle.
HANDLE Open(const std::string& path, DWORD access, DWORD flags = 0) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// The base class resets the device before and after each test, which is why tests can expect
// absolute counts, such as one refused control request, as well as differences.
class UsbDriver : public wintest::UsbDriverTest {};

// Opened bare, the driver's path is the control path; a name under it is not (under Wine the
// open does not even reach the driver). Each handle counts as open until it goes.
TEST_F(UsbDriver, TheBarePathIsTheControlPath) {
  struct Case {
    std::string path;
    bool opens;
  };
  const Case cases[] = {
      {USB_DRIVER_PATH, true},
      {std::string(USB_DRIVER_PATH) + "\\PIPE02", false},
      {std::string(USB_DRIVER_PATH) + "\\pipe00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each reading of the record opens the control path once itself.
    const UsbTestRecord before = Record();
    HANDLE handle = Open(c.path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens) << GetLastError();
    const UsbTestRecord during = Record();
    // The second reading adds one open itself, and the handle under test adds another when it
    // opened. From 5 opens before, the bare path gives 7 and a refused name gives 6.
    EXPECT_EQ(during.opens[USB_PATH_CONTROL], before.opens[USB_PATH_CONTROL] + (c.opens ? 2 : 1));
    // Here the reading's own handle weighs the same in both records and cancels out, so only the
    // handle under test shows.
    EXPECT_EQ(during.open_now[USB_PATH_CONTROL],
              before.open_now[USB_PATH_CONTROL] + (c.opens ? 1 : 0));
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    // For the refused names this also checks that a failed open leaves nothing counted as open.
    EXPECT_EQ(Record().open_now[USB_PATH_CONTROL], before.open_now[USB_PATH_CONTROL]);
  }
}

TEST_F(UsbDriver, StatusRequestIsAnsweredAsSetAndRecorded) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    bool refused;
    DWORD out_size;
    BOOL ok;
    std::vector<uint8_t> answer;
  };
  const std::vector<uint8_t> eight = {0x1B, 0x2A, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00};
  const std::vector<uint8_t> three = {0x1B, 0xF3, 0x01};
  // A reply longer than the caller's buffer is cut and still succeeds: 8 bytes into a buffer of 4
  // give the first 4. An empty reply is a success too, with zero bytes returned, and so differs
  // from a refusal.
  const Case cases[] = {
      {"8 bytes", eight, false, 8, TRUE, eight},
      {"3 bytes", three, false, 8, TRUE, three},
      {"cut to the buffer", eight, false, 4, TRUE, {0x1B, 0x2A, 0x00, 0x08}},
      {"no bytes", {}, false, 8, TRUE, {}},
      {"refused", eight, true, 8, FALSE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wintest::SetUsbDevice(wintest::StatusAnswer(c.reply, c.refused)));
    // The device is not reset between the cases, so the request count is compared with one taken
    // just before.
    const UsbTestRecord before = Record();
    HANDLE control = Open(USB_DRIVER_PATH, GENERIC_READ);
    ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<uint8_t> request = wintest::StatusRequestBytes();
    uint8_t out[8] = {};
    DWORD returned = 99;
    EXPECT_EQ(DeviceIoControl(control, IOCTL_USB_STATUS_QUERY, request.data(), request.size(), out,
                              c.out_size, &returned, nullptr),
              c.ok);
    CloseHandle(control);
    // A refused request has no answer to compare, but the checks of the record below still run:
    // the driver counts and keeps the request even when it refuses it.
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + returned), c.answer);
    }
    const UsbTestRecord after = Record();
    EXPECT_EQ(after.status_queries, before.status_queries + 1);
    EXPECT_EQ(wintest::LastStatusRequest(after), request);
    EXPECT_EQ(after.status_output_size, c.out_size);
  }
}

// Requests the control path does not know are refused, and recorded for the test to read back;
// the pipes and the still-image devices answer no status request.
TEST_F(UsbDriver, OtherRequestsAreRecordedAndRefused) {
  // A status answer is set although none is asked for here, so the refusal below comes from the
  // request code and not from a device with nothing to say.
  ASSERT_TRUE(wintest::SetUsbDevice(wintest::StatusAnswer({0x1B, 0xF3, 0x01, 0x07})));
  HANDLE control = Open(USB_DRIVER_PATH, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  uint8_t in[20];
  // Every byte differs, 0x40 up to 0x53, so a shifted or repeated copy in the record would show.
  for (int i = 0; i < 20; ++i) in[i] = static_cast<uint8_t>(0x40 + i);
  uint8_t out[8] = {};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(control, 0x220010, in, sizeof in, out, 6, &returned, nullptr));
  CloseHandle(control);
  UsbTestRecord record = Record();
  EXPECT_EQ(record.controls, 1u);
  EXPECT_EQ(record.control_code, 0x220010u);
  EXPECT_EQ(record.control_in_length, 20u);
  EXPECT_EQ(record.control_out_size, 6u);
  // Only the first USB_TEST_KEPT bytes of the input are kept, while control_in_length still gives
  // all 20. The comparison needs USB_TEST_KEPT to be no more than the 20 bytes of `in`.
  EXPECT_EQ(std::vector<uint8_t>(record.control_in, record.control_in + USB_TEST_KEPT),
            std::vector<uint8_t>(in, in + USB_TEST_KEPT));

  for (const std::string& path : {std::string(kScan0)}) {
    SCOPED_TRACE(path);
    UsbTestSettings settings = wintest::StatusAnswer({0x1B, 0xF3, 0x01, 0x07});
    settings.scan_present[0] = 1;
    ASSERT_TRUE(wintest::SetUsbDevice(settings));
    HANDLE pipe = Open(path, GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> request = wintest::StatusRequestBytes();
    EXPECT_FALSE(DeviceIoControl(pipe, IOCTL_USB_STATUS_QUERY, request.data(), request.size(), out,
                                 8, &returned, nullptr));
    CloseHandle(pipe);
  }
  // Neither refusal counts as a status query: the unknown code went into `controls`, and the
  // still-image device does not take the status request at all.
  EXPECT_EQ(Record().status_queries, 0u);
}

TEST_F(UsbDriver, WritesAreKeptAndReadsTakeTheFedBytes) {
  UsbTestSettings settings{};
  settings.scan_present[0] = 1;
  ASSERT_TRUE(wintest::SetUsbDevice(settings));
  HANDLE device = Open(kScan0, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  DWORD moved = 0;
  const uint8_t first[] = {1, 2, 3}, second[] = {4, 5};
  EXPECT_TRUE(WriteFile(device, first, sizeof first, &moved, nullptr));
  EXPECT_EQ(moved, 3u);
  EXPECT_TRUE(WriteFile(device, second, sizeof second, &moved, nullptr));
  EXPECT_EQ(wintest::UsbReceived(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  // The two replies join into one queue, 9 8 7 6 5. The read of 3 takes 9 8 7, and the next takes
  // 6 and 5 together, across the border between the two feeds.
  ASSERT_TRUE(wintest::FeedUsbReply({9, 8, 7, 6}));
  ASSERT_TRUE(wintest::FeedUsbReply({5}));
  uint8_t buffer[8] = {};
  EXPECT_TRUE(ReadFile(device, buffer, 3, &moved, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + moved), (std::vector<uint8_t>{9, 8, 7}));
  // A read takes what is there; with nothing there it moves nothing.
  EXPECT_TRUE(ReadFile(device, buffer, 8, &moved, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + moved), (std::vector<uint8_t>{6, 5}));
  EXPECT_TRUE(ReadFile(device, buffer, 8, &moved, nullptr));
  EXPECT_EQ(moved, 0u);
  const UsbTestRecord record = Record();
  EXPECT_EQ(wintest::WriteSizes(record), (std::vector<unsigned long>{3, 2}));
  // The record keeps the sizes asked for, not the bytes moved: the three reads moved 3, 2 and 0
  // bytes but are kept as 3, 8 and 8.
  EXPECT_EQ(wintest::ReadSizes(record), (std::vector<unsigned long>{3, 8, 8}));
  EXPECT_EQ(record.received, 5u);
  EXPECT_EQ(record.reply_left, 0u);

  // The Nth transfer from now fails.
  settings.fail_transfer = 2;
  // The count starts at this request and is spent by one failure: with 2, the first write passes,
  // the second fails with ERROR_IO_DEVICE and the third passes again.
  ASSERT_TRUE(wintest::SetUsbDevice(settings));
  EXPECT_TRUE(WriteFile(device, first, 1, &moved, nullptr));
  EXPECT_FALSE(WriteFile(device, first, 1, &moved, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_TRUE(WriteFile(device, first, 1, &moved, nullptr));
  CloseHandle(device);

  // The control path moves no data.
  HANDLE control = Open(USB_DRIVER_PATH, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  // The handle has read and write access, so it is the driver that refuses these transfers, not
  // the access check of the handle.
  EXPECT_FALSE(ReadFile(control, buffer, 1, &moved, nullptr));
  EXPECT_FALSE(WriteFile(control, first, 1, &moved, nullptr));
  CloseHandle(control);
}

// A held transfer ends only when it is cancelled, or when the last handle of its file goes; the
// driver counts each way apart.
TEST_F(UsbDriver, HeldTransfersEndByACancelOrWithTheirHandle) {
  UsbTestSettings hold{};
  hold.hold = 1;
  hold.scan_present[0] = 1;
  ASSERT_TRUE(wintest::SetUsbDevice(hold));
  // These bytes are there for a read to take, so the 4 still left after each case show that the
  // held read took none.
  ASSERT_TRUE(wintest::FeedUsbReply({1, 2, 3, 4}));
  struct Case {
    const char* what;
    bool write;
    bool cancel;  // CancelIo, else CloseHandle
  };
  const Case cases[] = {
      {"a read, cancelled", false, true},
      {"a write, cancelled", true, true},
      {"a read, its handle closed", false, false},
      {"a write, its handle closed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UsbTestRecord before = Record();
    // The handle must be overlapped: on a synchronous one the transfer call itself would block,
    // and this thread would never reach the cancel or the close that ends it.
    HANDLE pipe = Open(kScan0, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    // The manual-reset event stays signalled once the transfer ends. When the handle is closed
    // first, it is the only way left to see that end, as GetOverlappedResult needs the open
    // handle.
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint8_t buffer[4] = {5, 6, 7, 8};
    const BOOL done = c.write ? WriteFile(pipe, buffer, sizeof buffer, nullptr, &overlapped)
                              : ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped);
    EXPECT_FALSE(done);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Record().pending, 1u);

    // A value that no transfer of 4 bytes can give, so the 0 expected below must have been written
    // by GetOverlappedResult.
    DWORD moved = 99;
    if (c.cancel) {
      EXPECT_TRUE(CancelIo(pipe));
      // CancelIo only asks for the cancel, and only for transfers this thread started. Waiting
      // here, with TRUE, lets the transfer end before its buffer and OVERLAPPED go out of scope.
      EXPECT_FALSE(GetOverlappedResult(pipe, &overlapped, &moved, TRUE));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
      EXPECT_EQ(moved, 0u);
      CloseHandle(pipe);
    } else {
      CloseHandle(pipe);
      // The buffer and OVERLAPPED are on this stack, so the transfer has to be over before the
      // iteration ends, here too.
      EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    CloseHandle(overlapped.hEvent);
    const UsbTestRecord after = Record();
    EXPECT_EQ(after.pending, 0u);
    EXPECT_EQ(after.cancelled, before.cancelled + (c.cancel ? 1 : 0));
    EXPECT_EQ(after.cleaned, before.cleaned + (c.cancel ? 0 : 1));
    // A held transfer moved nothing.
    EXPECT_EQ(after.received, 0u);
    EXPECT_EQ(after.reply_left, 4u);
  }
}

TEST_F(UsbDriver, StillImageDevicesAnswerTheirDescriptor) {
  UsbTestSettings settings{};
  // Device 1 is left absent to show a failing open. Device 0 is present without ids of its own, so
  // its descriptor carries zeros for them.
  settings.scan_present[0] = settings.scan_present[2] = settings.scan_present[3] = 1;
  settings.scan_vendor[2] = 0x7A11;
  settings.scan_product[2] = 0x0300;
  settings.scan_refuse_descriptor[3] = 1;
  ASSERT_TRUE(wintest::SetUsbDevice(settings));
  struct Case {
    int index;
    bool opens;
    BOOL answers;
    std::vector<uint8_t> descriptor;
  };
  // The first four bytes are the vendor and product ids, low byte first: 0x7A11 and 0x0300 become
  // 11 7A 00 03. The last four are the same for both devices that answer.
  const Case cases[] = {
      {0, true, TRUE, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09, 0x04}},
      {1, false, FALSE, {}},
      {2, true, TRUE, {0x11, 0x7A, 0x00, 0x03, 0x00, 0x01, 0x09, 0x04}},
      {3, true, FALSE, {}},
  };
  for (const Case& c : cases) {
    const std::string path = "\\\\.\\USBSCAN" + std::to_string(c.index);
    SCOPED_TRACE(path);
    HANDLE device = Open(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_EQ(device != INVALID_HANDLE_VALUE, c.opens);
    if (!c.opens) continue;
    uint8_t buffer[8] = {};
    DWORD returned = 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(device, IOCTL_GET_DEVICE_DESCRIPTOR, buffer, sizeof buffer, buffer,
                              sizeof buffer, &returned, &overlapped);
    // An overlapped request may finish at once or stay pending, and both are accepted. The error
    // is read before any other call can change it, and the wait comes before the event is closed.
    if (!ok && GetLastError() == ERROR_IO_PENDING)
      ok = GetOverlappedResult(device, &overlapped, &returned, TRUE);
    CloseHandle(overlapped.hEvent);
    EXPECT_EQ(ok, c.answers);
    if (c.answers) {
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + returned), c.descriptor);
    }
    CloseHandle(device);
  }
  const UsbTestRecord record = Record();
  EXPECT_EQ(std::vector<unsigned long>(record.scan_opens, record.scan_opens + USB_SCAN_DEVICES),
            (std::vector<unsigned long>{1, 0, 1, 1}));
  // The refused request to device 3 is counted, while device 1 has neither opens nor requests
  // because its open failed.
  EXPECT_EQ(std::vector<unsigned long>(record.descriptor_requests,
                                       record.descriptor_requests + USB_SCAN_DEVICES),
            (std::vector<unsigned long>{1, 0, 1, 1}));
  EXPECT_EQ(
      std::vector<unsigned long>(record.scan_open_now, record.scan_open_now + USB_SCAN_DEVICES),
      (std::vector<unsigned long>(USB_SCAN_DEVICES, 0)));
}

// The test-only requests take nothing that does not fit, and give nothing from past the end.
TEST_F(UsbDriver, TestRequestsAreBounded) {
  HANDLE control = Open(USB_DRIVER_PATH, GENERIC_READ);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  UsbTestSettings bad{};
  bad.status_length = USB_TEST_STATUS_MAX + 1;
  EXPECT_FALSE(DeviceIoControl(control, IOCTL_USB_TEST_SET, &bad, sizeof bad, nullptr, 0, &returned,
                               nullptr));
  // The length is valid now, so only the structure being one byte short can cause the next
  // refusal.
  bad.status_length = 1;
  EXPECT_FALSE(DeviceIoControl(control, IOCTL_USB_TEST_SET, &bad, sizeof bad - 1, nullptr, 0,
                               &returned, nullptr));
  UsbTestRecord record;
  // A record that does not fit is refused outright, not cut to the buffer as a status answer is.
  EXPECT_FALSE(DeviceIoControl(control, IOCTL_USB_TEST_RECORD, nullptr, 0, &record,
                               sizeof record - 1, &returned, nullptr));

  std::vector<uint8_t> bytes(USB_TEST_BYTES - 10, 0x11);
  EXPECT_TRUE(wintest::FeedUsbReply(bytes));
  // With 10 bytes of room, 11 are refused as a whole. Had a part of them been kept, the next 10
  // would not fit.
  EXPECT_FALSE(wintest::FeedUsbReply(std::vector<uint8_t>(11, 0x22)));
  EXPECT_TRUE(wintest::FeedUsbReply(std::vector<uint8_t>(10, 0x22)));
  EXPECT_EQ(Record().reply_left, static_cast<unsigned long>(USB_TEST_BYTES));

  // Taking some makes room again, and the bytes keep their order.
  UsbTestSettings settings{};
  settings.scan_present[0] = 1;
  // New settings must leave the fed bytes alone, as the reads below depend on them.
  ASSERT_TRUE(wintest::SetUsbDevice(settings));
  HANDLE read = Open(kScan0, GENERIC_READ);
  ASSERT_NE(read, INVALID_HANDLE_VALUE);
  // Leaves 12 bytes, two of 0x11 and ten of 0x22. With the two fed next there are 14, which the
  // reads of 8 take as 8 and then 6.
  std::vector<uint8_t> buffer(USB_TEST_BYTES - 12);
  DWORD moved = 0;
  EXPECT_TRUE(ReadFile(read, buffer.data(), buffer.size(), &moved, nullptr));
  EXPECT_TRUE(wintest::FeedUsbReply({0x33, 0x44}));
  uint8_t tail[8] = {};
  EXPECT_TRUE(ReadFile(read, tail, sizeof tail, &moved, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(tail, tail + moved),
            (std::vector<uint8_t>{0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}));
  EXPECT_TRUE(ReadFile(read, tail, sizeof tail, &moved, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(tail, tail + moved),
            (std::vector<uint8_t>{0x22, 0x22, 0x22, 0x22, 0x33, 0x44}));
  CloseHandle(read);

  // RECEIVED from an offset past what was written gives nothing.
  unsigned long offset = 100;
  uint8_t out[4];
  EXPECT_TRUE(DeviceIoControl(control, IOCTL_USB_TEST_RECEIVED, &offset, sizeof offset, out,
                              sizeof out, &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  CloseHandle(control);
}

}  // namespace
