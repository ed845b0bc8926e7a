// Real libieee1284 code, and the ppdev requests it and a driver host make, against the emulated
// parallel port. Runs under tulmex-testbed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ieee1284.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "testbed/bed_link.h"
#include "testbed/parport_probe.h"

namespace hwtest {
namespace {

const std::string kId = "MFG:Sim;CMD:RAW;MDL:TX-300;CLS:PRINTER;";

class ParportTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetBed(); }
  void TearDown() override {
    for (int fd : {fd_, other_}) {
      if (fd >= 0) close(fd);
    }
  }
  int Open() {
    const int fd = open("/dev/parport0", O_RDWR);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }
  int fd_ = -1, other_ = -1;
};

// Waits (briefly, by polling the testbed) until the log shows `text`.
bool LogShows(const std::string& device, const std::string& text) {
  for (int i = 0; i < 2000; ++i) {
    if (Bed("log " + device).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(ParportTest, Ieee1284FindsThePortAndReadsTheDeviceIdInNibbleMode) {
  std::string id, error;
  int code = 0;
  ASSERT_TRUE(ReadParportDeviceId("parport0", &id, &code, &error)) << error;
  EXPECT_EQ(id, kId);
  const std::string log = Bed("log parport");
  // Claimed, negotiated into nibble mode for the ID, back to compatibility before the release.
  const size_t nibble = log.find("negotiate nibble|id\nmode nibble\nread-id 2\nread-id 39\n");
  EXPECT_NE(nibble, std::string::npos) << log;
  EXPECT_LT(log.rfind("claim\n", nibble), nibble) << log;
  EXPECT_NE(log.find("negotiate compat\nrelease compat\n", nibble), std::string::npos) << log;
  EXPECT_EQ(Stat("parport", "id-bytes"), 2 + kId.size());
  // F1284_FRESH reads again: a changed text shows at once.
  Bed("device-id parport MFG:Other;MDL:P;");
  ASSERT_TRUE(ReadParportDeviceId("parport0", &id, &code, &error)) << error;
  EXPECT_EQ(id, "MFG:Other;MDL:P;");
}

TEST_F(ParportTest, FaultsGiveTheClientAFailureNotAHang) {
  const struct {
    const char* fault;
    const char* message;
  } cases[] = {
      {"refuse", "E1284_NOTAVAIL"},  // nibble mode refused: no way to read the ID
      {"access", "E1284"},
      {"bad-id", "length field (1)"},
      {"endless-id", "length field (65535)"},
  };
  for (const auto& c : cases) {
    Bed(std::string("fault parport ") + c.fault + " on");
    std::string id, error;
    int code = 0;
    EXPECT_FALSE(ReadParportDeviceId("parport0", &id, &code, &error)) << c.fault;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.fault << ": " << error;
    Bed(std::string("fault parport ") + c.fault + " off");
  }
  std::string id, error;
  int code = 0;
  EXPECT_TRUE(ReadParportDeviceId("parport0", &id, &code, &error)) << error;
}

TEST_F(ParportTest, PpdevRequestsNeedTheClaimAndKeepTheirValues) {
  fd_ = Open();
  unsigned char status = 0;
  int mode = IEEE1284_MODE_ECP;
  EXPECT_EQ(ioctl(fd_, PPRSTATUS, &status), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ioctl(fd_, PPNEGOT, &mode), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(ioctl(fd_, PPCLAIM), 0);
  EXPECT_EQ(ioctl(fd_, PPCLAIM), -1);  // claimed already
  EXPECT_EQ(ioctl(fd_, PPRSTATUS, &status), 0);
  EXPECT_EQ(status, 0xD8);  // not busy, selected, no fault
  unsigned modes = 0;
  ASSERT_EQ(ioctl(fd_, PPGETMODES, &modes), 0);
  EXPECT_NE(modes & PARPORT_MODE_ECP, 0u);
  timeval set{2, 500000}, got{};
  ASSERT_EQ(ioctl(fd_, PPSETTIME, &set), 0);
  ASSERT_EQ(ioctl(fd_, PPGETTIME, &got), 0);
  EXPECT_EQ(got.tv_sec, 2);
  EXPECT_EQ(got.tv_usec, 500000);
  unsigned char data = 0x5A;
  ASSERT_EQ(ioctl(fd_, PPWDATA, &data), 0);
  data = 0;
  ASSERT_EQ(ioctl(fd_, PPRDATA, &data), 0);
  EXPECT_EQ(data, 0x5A);
  // ECP: written data comes back on the reverse channel; with none waiting, the status reply.
  ASSERT_EQ(ioctl(fd_, PPNEGOT, &mode), 0);
  ASSERT_EQ(ioctl(fd_, PPSETMODE, &mode), 0);
  int now = 0;
  ASSERT_EQ(ioctl(fd_, PPGETMODE, &now), 0);
  EXPECT_EQ(now, IEEE1284_MODE_ECP);
  ASSERT_EQ(write(fd_, "scan", 4), 4);
  char buffer[16];
  ASSERT_EQ(read(fd_, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "scan");
  ASSERT_EQ(read(fd_, buffer, sizeof buffer), 8);
  EXPECT_EQ(std::string(buffer, 8), std::string("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8));
  // Released in ECP mode: the log says so, for a host that must go back to compatibility first.
  ASSERT_EQ(ioctl(fd_, PPRELEASE), 0);
  EXPECT_NE(Bed("log parport").find("release ecp"), std::string::npos);
  EXPECT_NE(Bed("log parport").find("timeout 2.500"), std::string::npos);
}

TEST_F(ParportTest, AClaimWaitsWhileAnotherFileHasThePort) {
  fd_ = Open();
  other_ = Open();
  ASSERT_EQ(ioctl(fd_, PPCLAIM), 0);
  // Read while the claiming thread may still be inside its ioctl.
  std::atomic<int> result{-2};
  std::thread waiter([&] { result = ioctl(other_, PPCLAIM); });
  ASSERT_TRUE(LogShows("parport", "claim-waits"));
  EXPECT_EQ(result, -2);
  ASSERT_EQ(ioctl(fd_, PPRELEASE), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  // The same with the busy fault (a holder in another program), let go from the control channel.
  ASSERT_EQ(ioctl(other_, PPRELEASE), 0);
  Bed("clear parport");
  Bed("fault parport busy on");
  result = -2;
  std::thread again([&] { result = ioctl(fd_, PPCLAIM); });
  ASSERT_TRUE(LogShows("parport", "claim-waits"));
  Bed("fault parport busy off");
  again.join();
  EXPECT_EQ(result, 0);
}

TEST_F(ParportTest, UnplugFailsRequestsAndReplugBringsThePortBack) {
  fd_ = Open();
  ASSERT_EQ(ioctl(fd_, PPCLAIM), 0);
  Bed("unplug parport");
  unsigned char status = 0;
  EXPECT_EQ(ioctl(fd_, PPRSTATUS, &status), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_LT(open("/dev/parport0", O_RDWR), 0);
  Bed("replug parport");
  std::string id, error;
  int code = 0;
  ASSERT_TRUE(ReadParportDeviceId("parport0", &id, &code, &error)) << error;
  EXPECT_EQ(id, kId);
}

}  // namespace
}  // namespace hwtest
