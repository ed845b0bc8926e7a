// tulmex.dll on the USB driver of the tests (driver/usb_driver.c) across client processes: the
// scan job over a still-image device while a print client is refused the port, on Windows XP and
// on Vista; a client killed in the middle of a transfer; control requests passed through to the
// driver's control path. The clients are tulmex_usb_client.exe processes (see there for the
// steps); the driver says what reached the device. This program does not load the DLL.
//
// Wine reads a program's Windows version from HKCU\Software\Wine\AppDefaults\NAME.exe when it
// starts; each mode sets it for the client.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "resolver_log.h"
#include "usb_driver_client.h"
#include "usb_driver_fixture.h"
#include "varnod.h"

namespace {

constexpr char kClient[] = "tulmex_usb_client.exe";
constexpr uint16_t kVendor = 0x7A11;
constexpr uint16_t kProduct = 0x0300;
constexpr char kMatch[] = "MDL:Tmx 100";
constexpr char kOpenStillImage[] = "open:3:0:0x7A11:0x0300=-1";

void SetClientVersion(const char* version) {
  ASSERT_TRUE(wintest::SetProgramVersion(kClient, version)) << version;
}

std::string Client(const std::string& steps) {
  return wintest::ProgramBeside(kClient) + " " + steps;
}

std::vector<unsigned long> PerScanDevice(const unsigned long* values) {
  return std::vector<unsigned long>(values, values + USB_SCAN_DEVICES);
}

class UsbDevice : public wintest::UsbDriverTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UsbDriverTest::SetUp());
    // USBSCAN0 is another device; USBSCAN1 is not there; USBSCAN2 is this one.
    settings_.scan_present[0] = settings_.scan_present[2] = 1;
    settings_.scan_vendor[0] = 0x1234;
    settings_.scan_product[0] = 0x5678;
    settings_.scan_vendor[2] = kVendor;
    settings_.scan_product[2] = kProduct;
    ASSERT_TRUE(wintest::SetUsbDevice(settings_));
  }
  void TearDown() override {
    UsbDriverTest::TearDown();
    wintest::ClearProgramVersion(kClient);
  }

  UsbTestSettings settings_{};
};

struct Mode {
  const char* name;
  const char* windows_version;
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.windows_version; }

class ScanJob : public UsbDevice, public ::testing::WithParamInterface<Mode> {
 protected:
  void TearDown() override {
    UsbDevice::TearDown();
    wintest::SetDriverOwner("NOT");
    if (!port_service_existed_) wintest::RemoveService("VARNOD");
  }
  bool port_service_existed_ = true;
};

// The scan client takes the port, finds its device among the still-image devices, sends its
// command and reads the page in one transfer each, and gives everything back. Meanwhile a print
// client is refused the port, and its transfers do not reach the scan client's device: the
// still-image handle belongs to the process that opened it.
TEST_P(ScanJob, OverAStillImageDeviceWhileAPrintClientIsRefused) {
  ASSERT_NO_FATAL_FAILURE(SetClientVersion(GetParam().windows_version));
  // Where the library asks the port contention driver (Vista), it must answer.
  port_service_existed_ = wintest::QueryService("VARNOD").exists;
  ASSERT_TRUE(wintest::RunDriverService("VARNOD", wintest::BuiltPortDriver()));
  ASSERT_TRUE(wintest::SetDriverOwner("NOT"));
  ASSERT_TRUE(wintest::FeedUsbReply(wintest::Pattern(5000, 11)));
  wintest::NamedEvent opened("tulmex-usb-opened"), go("tulmex-usb-go");
  ASSERT_NE(opened.handle(), nullptr);
  ASSERT_NE(go.handle(), nullptr);

  // GetInterface frees the port of whoever holds it: it is asked only once the port is given back.
  wintest::ChildProcess scan(Client(std::string("acquire:2=1 ") + kOpenStillImage +
                                    " signal:" + opened.name() + " wait:" + go.name() +
                                    " write:10000:3=1 read:5000:11=1 close:0=1 release:2=1 "
                                    "interface=3"));
  ASSERT_TRUE(scan.started());
  ASSERT_EQ(WaitForSingleObject(opened.handle(), 20000), WAIT_OBJECT_0);

  UsbTestRecord record = Record();
  // USBSCAN0 answered other ids and was closed; USBSCAN1 is not there; USBSCAN2 is kept open.
  EXPECT_EQ(PerScanDevice(record.descriptor_requests), (std::vector<unsigned long>{1, 0, 1, 0}));
  EXPECT_EQ(PerScanDevice(record.scan_opens), (std::vector<unsigned long>{1, 0, 1, 0}));
  EXPECT_EQ(PerScanDevice(record.scan_open_now), (std::vector<unsigned long>{0, 0, 1, 0}));

  EXPECT_EQ(wintest::RunChild(Client("acquire:1=0 write:4:1=0")), 0);
  EXPECT_EQ(Record().writes, 0u) << "the print client's write reached the device";

  SetEvent(go.handle());
  EXPECT_EQ(scan.Wait(20000), 0);
  record = Record();
  // A still-image transfer is never split.
  EXPECT_EQ(wintest::WriteSizes(record), std::vector<unsigned long>{10000});
  EXPECT_TRUE(wintest::UsbReceived() == wintest::Pattern(10000, 3));
  EXPECT_EQ(wintest::ReadSizes(record), std::vector<unsigned long>{5000});
  EXPECT_EQ(record.reply_left, 0u);
  EXPECT_EQ(PerScanDevice(record.scan_open_now), (std::vector<unsigned long>(USB_SCAN_DEVICES, 0)));

  // The port is free again for the print client.
  EXPECT_EQ(wintest::RunChild(Client("acquire:1=1 release:1=1")), 0);
}

// Windows XP keeps the port contention driver out of a 32-bit process on 32-bit Windows; Vista
// brings it in.
INSTANTIATE_TEST_SUITE_P(Versions, ScanJob,
                         ::testing::Values(Mode{"WinXp", "winxp"}, Mode{"Vista", "vista"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client killed while its read is pending in the driver: the driver sees the transfer end, and
// the next client opens the device and gets the whole reply, of which the dead read took nothing.
TEST_F(UsbDevice, ClientKilledInTheMiddleOfATransfer) {
  settings_.hold = 1;
  ASSERT_TRUE(wintest::SetUsbDevice(settings_));
  ASSERT_TRUE(wintest::FeedUsbReply(wintest::Pattern(16, 5)));
  {
    wintest::ChildProcess killed(Client(std::string(kOpenStillImage) + " read:16:5=1"));
    ASSERT_TRUE(killed.started());
    UsbTestRecord record;
    ASSERT_TRUE(wintest::AwaitUsbRecord([](const UsbTestRecord& r) { return r.pending == 1; },
                                        20000, &record));
    EXPECT_EQ(wintest::ReadSizes(record), std::vector<unsigned long>{16});
    killed.Kill();
  }
  UsbTestRecord record;
  ASSERT_TRUE(wintest::AwaitUsbRecord([](const UsbTestRecord& r) { return r.pending == 0; }, 10000,
                                      &record));
  // The system cancels the transfers of a process that ends; the driver's cancel routine ran.
  EXPECT_EQ(record.cancelled, 1u);
  EXPECT_EQ(record.cleaned, 0u);
  EXPECT_EQ(PerScanDevice(record.scan_open_now), (std::vector<unsigned long>(USB_SCAN_DEVICES, 0)));
  EXPECT_EQ(record.reply_left, 16u);

  settings_.hold = 0;
  ASSERT_TRUE(wintest::SetUsbDevice(settings_));
  EXPECT_EQ(wintest::RunChild(Client(std::string(kOpenStillImage) + " read:16:5=1 close:0=1")), 0);
  EXPECT_EQ(Record().reply_left, 0u);
}

// With the control pipe open, GetDeviceIoControl hands the caller's request to the driver's
// control path unchanged, and gives back what it answers.
TEST_F(UsbDevice, ControlRequestsReachTheControlPathUnchanged) {
  wintest::Resolver resolver(wintest::UsbDescription(kVendor, kProduct, kMatch).c_str());
  settings_ = wintest::StatusAnswer({0x1B, 0xF3, 0x01, 0x07, 0x20, 0x00, 0x00, 0x00});
  ASSERT_TRUE(wintest::SetUsbDevice(settings_));
  EXPECT_EQ(wintest::RunChild(Client("open:0:0:0x7A11:0x0300=1 interface=1 "
                                     "ioctl:0x22003C:1b2a000801010000:8=1:1bf3010720000000 "
                                     "ioctl:0x22003C:1b2a000801010000:3=1:1bf301 "
                                     "ioctl:0x220010:0a0b0c:6=0:- close:0=1")),
            0);
  const UsbTestRecord record = Record();
  EXPECT_EQ(record.status_queries, 2u);
  EXPECT_EQ(wintest::LastStatusRequest(record), wintest::StatusRequestBytes());
  EXPECT_EQ(record.status_output_size, 3u);
  EXPECT_EQ(record.controls, 1u);
  EXPECT_EQ(record.control_code, 0x220010u);
  EXPECT_EQ(record.control_in_length, 3u);
  EXPECT_EQ(record.control_out_size, 6u);
  EXPECT_EQ(std::vector<uint8_t>(record.control_in, record.control_in + 3),
            (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(record.open_now[USB_PATH_CONTROL], 1u) << "only the record's own reading";
  EXPECT_EQ(resolver.Calls().size(), 1u) << "one resolution, for the control pipe";
}

}  // namespace
