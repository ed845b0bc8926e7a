// Real libusb-1.0 code against the emulated USB multifunction device. Runs under tulmex-testbed
// --usb --parallel --usblp.

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testbed/bed_link.h"
#include "testbed/usb_probe.h"

namespace hwtest {
namespace {

constexpr uint16_t kVendor = 0x7A11, kProduct = 0x0300;

// libusb learns of a plug-in or an unplug from the uevent on its own thread: the device list
// follows a moment later. Polls (briefly) until the device is there, or gone.
libusb_device* AwaitDevice(libusb_context* ctx, bool present) {
  for (int i = 0; i < 2000; ++i) {
    libusb_device* d = FindDevice(ctx, kVendor, kProduct);
    if ((d != nullptr) == present) return d;
    if (d != nullptr) libusb_unref_device(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return present ? nullptr : FindDevice(ctx, kVendor, kProduct);
}

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBed();
    // The node's address changes with every replug; a test that replugs puts it back in place.
    ASSERT_EQ(libusb_init(&ctx_), 0);
    device_ = FindDevice(ctx_, kVendor, kProduct);
    ASSERT_NE(device_, nullptr);
    std::string error;
    ASSERT_TRUE(FindInterfaces(device_, &printer_, &image_, &error)) << error;
  }
  void TearDown() override {
    for (libusb_device_handle* h : {handle_, other_}) {
      if (h != nullptr) libusb_close(h);
    }
    // The kernel's printer driver goes back on the interface for the next test.
    libusb_device* now = FindDevice(ctx_, kVendor, kProduct);
    libusb_device_handle* h = nullptr;
    if (now != nullptr && libusb_open(now, &h) == 0) {
      libusb_attach_kernel_driver(h, printer_.number);
      libusb_close(h);
    }
    if (now != nullptr) libusb_unref_device(now);
    if (device_ != nullptr) libusb_unref_device(device_);
    if (ctx_ != nullptr) libusb_exit(ctx_);
  }
  void Claim() { ASSERT_EQ(OpenAndClaim(device_, printer_.number, &handle_), 0); }

  libusb_context* ctx_ = nullptr;
  libusb_device* device_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  libusb_device_handle* other_ = nullptr;
  PrinterInterface printer_;
  ImageInterface image_;
};

TEST_F(UsbTest, DescriptorsDescribeAPrinterAndAStillImageInterface) {
  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(device_, &d), 0);
  EXPECT_EQ(d.bcdUSB, 0x0200);
  EXPECT_EQ(d.bNumConfigurations, 1);
  EXPECT_EQ(libusb_get_bus_number(device_), 1);
  EXPECT_EQ(printer_.number, 1);
  EXPECT_EQ(printer_.out, 0x04);
  EXPECT_EQ(printer_.in, 0x85);
  EXPECT_EQ(image_.number, 0);
  EXPECT_EQ(image_.out, 0x01);
  EXPECT_EQ(image_.in, 0x82);
  EXPECT_EQ(image_.event, 0x83);
  EXPECT_EQ(libusb_get_max_packet_size(device_, printer_.in), 512);
  // The strings come from control requests to the device.
  Claim();
  unsigned char text[64];
  ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iManufacturer, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "Sim");
  ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iProduct, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "TX-300");
  int config = 0;
  EXPECT_EQ(libusb_get_configuration(handle_, &config), 0);
  EXPECT_EQ(config, 1);
}

TEST_F(UsbTest, DeviceIdAnswersTheInterfaceAlternateIndexAndStallsOthers) {
  Claim();
  unsigned char buffer[1024];
  const struct {
    uint16_t index;
    int expect;  // bytes, or a libusb error
  } cases[] = {
      {0x0100, 2 + 39},             // (interface 1 << 8) | alternate 0
      {0x0001, LIBUSB_ERROR_PIPE},  // the interface alone: not this device's form
      {0x0000, LIBUSB_ERROR_PIPE},  // the image interface has no device ID
  };
  for (const auto& c : cases) {
    const int n =
        libusb_control_transfer(handle_, 0xA1, 0, 0, c.index, buffer, sizeof buffer, 1000);
    EXPECT_EQ(n, c.expect) << "wIndex " << c.index;
    if (n > 2) {
      EXPECT_EQ(buffer[0] << 8 | buffer[1], n);  // big-endian, counting itself
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 2, n - 2),
                "MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;");
    }
  }
  // A short buffer gets the start of the reply, as a device sends no more than asked.
  EXPECT_EQ(libusb_control_transfer(handle_, 0xA1, 0, 0, 0x0100, buffer, 10, 1000), 10);
  EXPECT_NE(Bed("log usb").find("control a1 00 0000 0100 10 -> 10"), std::string::npos);
}

TEST_F(UsbTest, DeviceIdFaultsGiveTheClientAClearFailure) {
  Claim();
  const struct {
    const char* fault;
    const char* message;
  } cases[] = {
      {"endless-id", "length field (65535)"},
      {"bad-id", "length field (1)"},
  };
  for (const auto& c : cases) {
    Bed(std::string("fault usb ") + c.fault + " on");
    std::string id, error;
    int index = 0;
    EXPECT_FALSE(ReadDeviceId(handle_, printer_, &id, &index, &error)) << c.fault;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.fault << ": " << error;
    Bed(std::string("fault usb ") + c.fault + " off");
  }
  // An endless ID fills whatever the client asks for.
  Bed("fault usb endless-id on");
  unsigned char buffer[1023];
  EXPECT_EQ(libusb_control_transfer(handle_, 0xA1, 0, 0, 0x0100, buffer, sizeof buffer, 1000),
            1023);
  Bed("fault usb endless-id off");
  // A new text is answered from the next request on.
  Bed("device-id usb MFG:Other;MDL:Y 2;");
  std::string id, error;
  int index = 0;
  ASSERT_TRUE(ReadDeviceId(handle_, printer_, &id, &index, &error)) << error;
  EXPECT_EQ(id, "MFG:Other;MDL:Y 2;");
  EXPECT_EQ(index, 0x0100);
}

TEST_F(UsbTest, KernelPrinterDriverIsDetachedForAClaimAndAttachedBack) {
  ASSERT_EQ(libusb_open(device_, &handle_), 0);
  // Started with --usblp: the kernel's printer driver holds the printer interface.
  ASSERT_EQ(libusb_kernel_driver_active(handle_, printer_.number), 1);
  EXPECT_EQ(libusb_claim_interface(handle_, printer_.number), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, image_.number), 0);
  ASSERT_EQ(libusb_detach_kernel_driver(handle_, printer_.number), 0);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, printer_.number), 0);
  ASSERT_EQ(libusb_claim_interface(handle_, printer_.number), 0);
  // Attaching while claimed is refused; after the release it works.
  EXPECT_EQ(libusb_attach_kernel_driver(handle_, printer_.number), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_release_interface(handle_, printer_.number), 0);
  ASSERT_EQ(libusb_attach_kernel_driver(handle_, printer_.number), 0);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, printer_.number), 1);
  // libusb's automatic detach takes the driver off at the claim (and back at the release).
  ASSERT_EQ(libusb_set_auto_detach_kernel_driver(handle_, 1), 0);
  ASSERT_EQ(libusb_claim_interface(handle_, printer_.number), 0);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, printer_.number), 0);
  ASSERT_EQ(libusb_release_interface(handle_, printer_.number), 0);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, printer_.number), 1);
  const std::string log = Bed("log usb");
  EXPECT_NE(log.find("detach usblp 1"), std::string::npos) << log;
  EXPECT_NE(log.find("attach usblp 1"), std::string::npos) << log;
}

TEST_F(UsbTest, AnInterfaceHeldElsewhereIsRefusedUntilItsHolderLetsGo) {
  Claim();
  ASSERT_EQ(libusb_open(device_, &other_), 0);
  EXPECT_EQ(libusb_claim_interface(other_, printer_.number), LIBUSB_ERROR_BUSY);
  // Using an endpoint of it without a claim is refused too (usbfs says EBUSY, libusb an I/O
  // error).
  unsigned char byte = 0;
  int done = 0;
  EXPECT_EQ(libusb_bulk_transfer(other_, printer_.out, &byte, 1, &done, 1000), LIBUSB_ERROR_IO);
  EXPECT_NE(Bed("log usb").find("claim-refused 1"), std::string::npos);
  // The other interface is free.
  EXPECT_EQ(libusb_claim_interface(other_, image_.number), 0);
  // Closing the holder's file lets the interface go.
  libusb_close(handle_);
  handle_ = nullptr;
  EXPECT_EQ(libusb_claim_interface(other_, printer_.number), 0);
  // The busy fault plays a holder in another program.
  libusb_release_interface(other_, printer_.number);
  Bed("fault usb busy on");
  EXPECT_EQ(libusb_claim_interface(other_, printer_.number), LIBUSB_ERROR_BUSY);
  Bed("fault usb busy off");
  EXPECT_EQ(libusb_claim_interface(other_, printer_.number), 0);
}

TEST_F(UsbTest, BulkDataComesBackOnItsOwnInterfaceAndIsRecorded) {
  Claim();
  ASSERT_EQ(libusb_claim_interface(handle_, image_.number), 0);
  std::string back, error;
  int code = 0;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  const struct {
    uint8_t out, in;
    std::string data;
  } cases[] = {
      {0x04, 0x85, "job data"},
      {0x01, 0x82, "scan command"},
      {0x04, 0x85, big},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(BulkRoundTrip(handle_, c.out, c.in, c.data, &back, &code, &error)) << error;
    EXPECT_EQ(back, c.data);
  }
  EXPECT_EQ(Stat("usb", "bytes-out"), 8 + 12 + big.size());
  EXPECT_EQ(Stat("usb", "bytes-in"), 8 + 12 + big.size());
  EXPECT_NE(Bed("log usb").find("out 04 8 6a6f622064617461"), std::string::npos);
}

TEST_F(UsbTest, StatusExchangeAnswersTheRequestWithTheStatusReply) {
  Claim();
  std::string reply, error;
  int code = 0;
  ASSERT_TRUE(StatusExchange(handle_, printer_, &reply, &code, &error)) << error;
  EXPECT_EQ(reply, std::string("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8));
  Bed("status usb 1bf30142");
  ASSERT_TRUE(StatusExchange(handle_, printer_, &reply, &code, &error)) << error;
  EXPECT_EQ(reply, std::string("\x1b\xf3\x01\x42", 4));
  EXPECT_EQ(Stat("usb", "status-requests"), 2u);
  // Other 8-byte writes are data, echoed as they are.
  std::string back;
  ASSERT_TRUE(BulkRoundTrip(handle_, printer_.out, printer_.in,
                            std::string("\x1b\x2a\x00\x08\x03\x01\x00\x00", 8), &back, &code,
                            &error));
  EXPECT_EQ(Stat("usb", "status-requests"), 2u);
}

TEST_F(UsbTest, AStalledEndpointFailsTransfersUntilTheFaultGoes) {
  Claim();
  Bed("fault usb stall on");
  std::string back, error;
  int code = 0;
  EXPECT_FALSE(BulkRoundTrip(handle_, printer_.out, printer_.in, "x", &back, &code, &error));
  EXPECT_EQ(code, LIBUSB_ERROR_PIPE);
  unsigned char buffer[8];
  int done = 0;
  EXPECT_EQ(libusb_bulk_transfer(handle_, printer_.in, buffer, sizeof buffer, &done, 1000),
            LIBUSB_ERROR_PIPE);
  std::string reply;
  EXPECT_FALSE(StatusExchange(handle_, printer_, &reply, &code, &error));
  EXPECT_EQ(code, LIBUSB_ERROR_PIPE);
  Bed("fault usb stall off");
  EXPECT_EQ(libusb_clear_halt(handle_, printer_.in), 0);
  EXPECT_TRUE(BulkRoundTrip(handle_, printer_.out, printer_.in, "x", &back, &code, &error))
      << error;
}

TEST_F(UsbTest, AReadWithNothingToSendTimesOutAndLeavesNoTrace) {
  Claim();
  unsigned char buffer[64];
  int done = 0;
  // A time-out of the test's own choosing: the device answers nothing, libusb discards the URB.
  EXPECT_EQ(libusb_bulk_transfer(handle_, printer_.in, buffer, sizeof buffer, &done, 30),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_NE(Bed("log usb").find("discard 85"), std::string::npos);
  std::string back, error;
  int code = 0;
  ASSERT_TRUE(BulkRoundTrip(handle_, printer_.out, printer_.in, "after", &back, &code, &error))
      << error;
  EXPECT_EQ(back, "after");
}

TEST_F(UsbTest, NoPermissionRefusesTheOpen) {
  Bed("fault usb access on");
  EXPECT_EQ(libusb_open(device_, &handle_), LIBUSB_ERROR_ACCESS);
  handle_ = nullptr;
  Bed("fault usb access off");
  EXPECT_EQ(libusb_open(device_, &handle_), 0);
}

TEST_F(UsbTest, UnplugEndsTransfersAndReplugGivesANewAddress) {
  Claim();
  const int address = libusb_get_device_address(device_);
  // A read in flight when the device goes.
  unsigned char buffer[64];
  std::atomic<int> status{-1};
  libusb_transfer* t = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(
      t, handle_, printer_.in, buffer, sizeof buffer,
      [](libusb_transfer* x) { static_cast<std::atomic<int>*>(x->user_data)->store(x->status); },
      &status, 0);
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  Bed("unplug usb");
  while (status < 0) libusb_handle_events(ctx_);
  EXPECT_EQ(status, LIBUSB_TRANSFER_NO_DEVICE);
  libusb_free_transfer(t);
  unsigned char byte = 0;
  int done = 0;
  EXPECT_EQ(libusb_bulk_transfer(handle_, printer_.out, &byte, 1, &done, 1000),
            LIBUSB_ERROR_NO_DEVICE);
  libusb_device* gone = AwaitDevice(ctx_, false);
  EXPECT_EQ(gone, nullptr);
  if (gone != nullptr) libusb_unref_device(gone);

  Bed("replug usb");
  libusb_device* back = AwaitDevice(ctx_, true);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(libusb_get_device_address(back), address + 1);
  EXPECT_NE(Bed("node usb").find("/dev/bus/usb/001/"), std::string::npos);
  libusb_device_handle* again = nullptr;
  EXPECT_EQ(OpenAndClaim(back, printer_.number, &again), 0);
  std::string echo, error;
  int code = 0;
  EXPECT_TRUE(BulkRoundTrip(again, printer_.out, printer_.in, "again", &echo, &code, &error))
      << error;
  if (again != nullptr) libusb_close(again);
  libusb_unref_device(back);
}

}  // namespace
}  // namespace hwtest
