// tulmex.dll on the product's USB driver under Wine: the resolver module morlept.dll, which the
// DLL loads by name from this program's folder, and the driver's write and read pipes, played by
// named pipes of this process (pipe_server.h), with real overlapped transfers; the control path
// and the still-image device are the tests' USB driver (usb_device_test.cpp). The made-up device
// has the vendor id 0x7A11 and the product id 0x0300.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "pipe_server.h"
#include "resolver_log.h"
#include "tulmex/tulmex.h"
#include "usb_driver_client.h"

namespace {

constexpr uint16_t kVendor = 0x7A11;
constexpr uint16_t kProduct = 0x0300;
constexpr char kMatch[] = "MDL:Tmx 100";
constexpr char kFound[] = "Control size=256 product=0x0300 vendor=0x7A11 match=MDL:Tmx 100 found=1";

using wintest::Pattern;

TEST(Resolver, DeviceCheckFindsTheDeviceOnlyWithTheProductIdThirdAndTheVendorIdFourth) {
  const std::string device = std::string("7A11:0300:") + kMatch + "=\\\\.\\pipe\\no-such-pipe";
  struct Case {
    const char* what;
    std::string description;
    uint32_t vendor_id, product_id;
    const char* match;
    int32_t found;
    const char* call;  // the resolver's record of the one call
  };
  const Case cases[] = {
      {"the device", device, kVendor, kProduct, kMatch, 1, kFound},
      // Only the low 16 bits of the ids reach the resolver.
      {"ids with high bits", device, 0xFFFF0000u | kVendor, 0x00010000u | kProduct, kMatch, 1,
       kFound},
      {"the ids the wrong way round", std::string("0300:7A11:") + kMatch + "=\\\\.\\pipe\\x",
       kVendor, kProduct, kMatch, 0,
       "Control size=256 product=0x0300 vendor=0x7A11 match=MDL:Tmx 100 found=0"},
      {"another match text", device, kVendor, kProduct, "MDL:Tmx 10", 0,
       "Control size=256 product=0x0300 vendor=0x7A11 match=MDL:Tmx 10 found=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wintest::Resolver resolver(c.description.c_str());
    // USB only: a device not found is not looked for on the parallel port.
    EXPECT_EQ(DeviceCheck(c.match, c.vendor_id, c.product_id, 1), c.found);
    EXPECT_EQ(resolver.Calls(), std::vector<std::string>{c.call});
    // Loaded for the one resolution and released right after it.
    EXPECT_EQ(GetModuleHandleA("morlept.dll"), nullptr);
  }
}

TEST(Resolver, NoDeviceDescribed) {
  wintest::Resolver resolver(nullptr);
  EXPECT_EQ(DeviceCheck(kMatch, kVendor, kProduct, 1), 0);
  EXPECT_EQ(resolver.Calls().size(), 1u);
}

class UsbPipesConnection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pipes_.ok()) << GetLastError(); }
  void TearDown() override { DeviceClose(PIPES_ALL); }

  wintest::UsbPipes pipes_;
  wintest::Resolver resolver_{pipes_.Description(kVendor, kProduct, kMatch).c_str()};
};

TEST_F(UsbPipesConnection, WriteGoesInPiecesOf4096AndReadTakesTheReply) {
  ASSERT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_WRITE_READ, kVendor, kProduct, kMatch), 1);
  EXPECT_EQ(GetInterface(), CONN_USB_PIPES);
  // One resolution for each pipe, and the control path left alone.
  EXPECT_EQ(resolver_.Calls(), std::vector<std::string>(2, kFound));
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kWrite), wintest::UsbPipes::kConnected);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kRead), wintest::UsbPipes::kConnected);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kControl), wintest::UsbPipes::kListening);

  // Every piece waits until this process has read it: the library waits on its event.
  const std::vector<uint8_t> data = Pattern(10000, 3);
  pipes_.CollectWrites(data.size(), 10000);
  uint32_t written = 0;
  EXPECT_EQ(DeviceWrite(data.data(), data.size(), &written), 1);
  EXPECT_EQ(written, 10000u);
  const std::vector<std::vector<uint8_t>> messages = pipes_.Writes();
  std::vector<size_t> sizes;
  std::vector<uint8_t> arrived;
  for (const auto& message : messages) {
    sizes.push_back(message.size());
    arrived.insert(arrived.end(), message.begin(), message.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_TRUE(arrived == data);

  // The reply is taken in two pieces, 4096 and 904 bytes, into consecutive parts of the buffer.
  const std::vector<uint8_t> reply = Pattern(5000, 11);
  ASSERT_TRUE(pipes_.StartReply(reply));
  std::vector<uint8_t> buffer(reply.size());
  uint32_t read = 0;
  EXPECT_EQ(DeviceRead(buffer.data(), buffer.size(), &read), 1);
  EXPECT_EQ(read, 5000u);
  EXPECT_EQ(pipes_.FinishReply(5000), 5000u);
  EXPECT_TRUE(buffer == reply);

  EXPECT_EQ(DeviceClose(PIPES_WRITE_READ), 1);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kWrite), wintest::UsbPipes::kClosed);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kRead), wintest::UsbPipes::kClosed);
  EXPECT_EQ(GetInterface(), CONN_USB_PIPES);  // the mode outlives the connection
}

TEST_F(UsbPipesConnection, AllThreePipesOpenAndCloseByTheSetGiven) {
  ASSERT_EQ(DeviceOpen(KIND_USB_PIPES, PIPES_ALL, kVendor, kProduct, kMatch), 1);
  // Each pipe resolves the path afresh: control (the bare path), write, read.
  EXPECT_EQ(resolver_.Calls(), std::vector<std::string>(3, kFound));
  for (auto pipe :
       {wintest::UsbPipes::kControl, wintest::UsbPipes::kWrite, wintest::UsbPipes::kRead})
    EXPECT_EQ(pipes_.StateOf(pipe), wintest::UsbPipes::kConnected) << pipe;

  EXPECT_EQ(DeviceClose(PIPES_CONTROL), 1);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kControl), wintest::UsbPipes::kClosed);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kWrite), wintest::UsbPipes::kConnected);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kRead), wintest::UsbPipes::kConnected);

  // The write pipe still works after the control pipe went.
  const std::vector<uint8_t> data = Pattern(100, 5);
  pipes_.CollectWrites(data.size(), 5000);
  uint32_t written = 0;
  EXPECT_EQ(DeviceWrite(data.data(), data.size(), &written), 1);
  EXPECT_EQ(pipes_.Writes(), std::vector<std::vector<uint8_t>>{data});

  EXPECT_EQ(DeviceClose(PIPES_WRITE_READ), 1);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kWrite), wintest::UsbPipes::kClosed);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kRead), wintest::UsbPipes::kClosed);
}

// The scan job in a client process of its own (usb_client.cpp): the port, the two pipes, the
// command in pieces, the page in pieces, and everything given back. A server end can wait for
// transfers only once the client is connected: the client waits for this test after its open.
TEST_F(UsbPipesConnection, ScanJobInAClientProcess) {
  const std::string suffix = std::to_string(GetCurrentProcessId());
  const std::string opened_name = "tulmex-pipes-opened-" + suffix,
                    go_name = "tulmex-pipes-go-" + suffix;
  HANDLE opened = CreateEventA(nullptr, TRUE, FALSE, opened_name.c_str());
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, go_name.c_str());
  ASSERT_NE(opened, nullptr);
  ASSERT_NE(go, nullptr);
  {
    wintest::ChildProcess scan(wintest::ProgramBeside("tulmex_usb_client.exe") +
                               " acquire:2=1 open:0:3:0x7A11:0x0300=1 signal:" + opened_name +
                               " wait:" + go_name +
                               " write:10000:3=1 read:5000:11=1 close:3=1 release:2=1 interface=1");
    ASSERT_TRUE(scan.started());
    ASSERT_EQ(WaitForSingleObject(opened, 20000), WAIT_OBJECT_0);
    pipes_.CollectWrites(10000, 20000);
    const std::vector<uint8_t> page = Pattern(5000, 11);
    ASSERT_TRUE(pipes_.StartReply(page));
    SetEvent(go);
    EXPECT_EQ(scan.Wait(20000), 0);
    EXPECT_EQ(pipes_.FinishReply(5000), 5000u);
  }
  CloseHandle(opened);
  CloseHandle(go);
  std::vector<size_t> sizes;
  std::vector<uint8_t> arrived;
  for (const auto& message : pipes_.Writes()) {
    sizes.push_back(message.size());
    arrived.insert(arrived.end(), message.begin(), message.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_TRUE(arrived == Pattern(10000, 3));
  EXPECT_EQ(resolver_.Calls(), std::vector<std::string>(2, kFound));
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kWrite), wintest::UsbPipes::kClosed);
  EXPECT_EQ(pipes_.StateOf(wintest::UsbPipes::kRead), wintest::UsbPipes::kClosed);
}

}  // namespace
