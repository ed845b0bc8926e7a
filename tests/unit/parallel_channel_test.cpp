#include "transport/parallel_channel.h"
#include "core/os_class.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "call_sequence.h"
#include "transport_fixture.h"

namespace {

using tmx::testhost::CallsNamed;
using tmx::testhost::CountCalls;
using tmx::testhost::DebugTexts;

class ParallelChannelTest : public TransportTest {};

TEST_F(ParallelChannelTest, StatusReadLptForm) {
  OnClass(tmx::OSCLASS_WIN98);
  AddLpt();
  printer_.status = "\x1b\xf3\x01";  // the port delivers 3 bytes
  uint8_t status[8];
  std::memset(status, 0xEE, sizeof status);
  EXPECT_EQ(tmx::ReadParallelStatus(status), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(status), 8),
            std::string("\x1b\xf3\x01\xee\xee\xee\xee\xee", 8));
  const auto open = CallsNamed("CreateFileA");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].args,
            (std::vector<std::string>{"LPT1", Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "3", "4",
                                      "128"}));
  EXPECT_EQ(CallsNamed("SetCommTimeouts")[0].args,
            (std::vector<std::string>{"LPT1", "4294967295", "0", "150", "0", "100"}));
  EXPECT_EQ(M().OpenHandles(), 0u);

  printer_.status.clear();  // nothing arrives
  EXPECT_EQ(tmx::ReadParallelStatus(status), 0);
}

TEST_F(ParallelChannelTest, StatusReadDriverForm) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  uint8_t status[8] = {};
  EXPECT_EQ(tmx::ReadParallelStatus(status), 1);
  EXPECT_EQ(status[3], 0x08);
  EXPECT_EQ(ecp_->directions, std::vector<tmx::DWORD>{0}) << "set to read first";
  EXPECT_EQ(CallsNamed("CreateFileA")[0].args,
            (std::vector<std::string>{
                "\\\\.\\Quendal1", Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "0", "3", "128"}));
  EXPECT_EQ(tmx::Proc().m_ecphandle, nullptr);
  EXPECT_EQ(M().OpenHandles(), 0u);
}

TEST_F(ParallelChannelTest, DriverNotStarted) {
  OnClass(tmx::OSCLASS_NT4);  // no "\\.\Quendal1" on this machine
  uint8_t buffer[256] = {};
  uint32_t count = 0;
  EXPECT_EQ(tmx::ReadParallelStatus(buffer), 0);
  EXPECT_EQ(tmx::ReadParallelDeviceId(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(tmx::Proc().m_ecphandle, nullptr);
  EXPECT_EQ(CountCalls("DeviceIoControl"), 0u);
  EXPECT_TRUE(DebugTexts().empty());
}

TEST_F(ParallelChannelTest, DeviceIdBothForms) {
  for (int os_class : {3, 5}) {
    tmx::testhost::Reset();
    OnClass(os_class);
    os_class == 3 ? AddLpt() : AddEcp();
    uint8_t buffer[256] = {};
    uint32_t count = 0;
    ASSERT_EQ(tmx::ReadParallelDeviceId(buffer, sizeof buffer, &count), 1) << os_class;
    // The count is the text's length without a NUL.
    EXPECT_EQ(count, printer_.device_id.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), printer_.device_id);
    EXPECT_EQ(M().OpenHandles(), 0u);
    EXPECT_EQ(tmx::testhost::OutstandingAllocations(), 0);
  }
  // The last pass was class 5, so this is the driver's open; argument 2 is the share mode.
  EXPECT_EQ(CallsNamed("CreateFileA")[0].args[2], "0") << "identification opens exclusively";
}

// Each read opens the port as its form asks, makes its requests on that handle and closes it.
TEST_F(ParallelChannelTest, EachReadsOwnHandleInOrder) {
  const std::string ecp = "\\\\.\\Quendal1";
  const std::string read_direction = std::string(4, '\0');
  const struct {
    const char* name;
    int os_class;
    bool identification;
    std::vector<Step> steps;
  } cases[] = {
      {"status, LPT1",
       3,
       false,
       {{"CreateFileA", {"LPT1", Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "3", "4", "128"}},
        {"GetCommTimeouts", {"LPT1"}},
        {"SetCommTimeouts", {"LPT1", "4294967295", "0", "150", "0", "100"}},
        {"ReadFile", {"LPT1", "8", "sync"}},
        {"CloseHandle", {"LPT1"}}}},
      {"identification, LPT1",
       3,
       true,
       {{"CreateFileA", {"LPT1", Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "0", "4", "128"}},
        {"DeviceIoControl", {"LPT1", "17", "", "0"}},
        {"CloseHandle", {"LPT1"}}}},
      {"status, driver",
       5,
       false,
       {{"CreateFileA", {ecp, Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "0", "3", "128"}},
        {"DeviceIoControl", {ecp, "1581064", read_direction}},
        {"ReadFile", {ecp, "8", "sync"}},
        {"CloseHandle", {ecp}}}},
      {"identification, driver",
       4,
       true,
       {{"CreateFileA", {ecp, Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "0", "3", "128"}},
        {"DeviceIoControl", {ecp, "1581064", read_direction}},
        {"DeviceIoControl", {ecp, "1441808", "", "0"}},
        {"DeviceIoControl", {ecp, "1441804", "", "0"}},
        {"CloseHandle", {ecp}}}},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    OnClass(c.os_class);
    c.os_class == 3 ? AddLpt() : AddEcp();
    uint8_t buffer[256] = {};
    uint32_t count = 0;
    EXPECT_EQ(c.identification ? tmx::ReadParallelDeviceId(buffer, sizeof buffer, &count)
                               : tmx::ReadParallelStatus(buffer),
              1)
        << c.name;
    EXPECT_TRUE(CallsInOrder(c.steps)) << c.name;
  }
}

// Without the port, the "LPT1" forms fail, and the field keeps what the open gave.
TEST_F(ParallelChannelTest, NoLptPort) {
  OnClass(tmx::OSCLASS_WIN98);
  uint8_t buffer[256] = {};
  uint32_t count = 0;
  EXPECT_EQ(tmx::ReadParallelStatus(buffer), 0);
  EXPECT_EQ(tmx::ReadParallelDeviceId(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(tmx::Proc().m_lpthandle, tmx::INVALID_HANDLE_VALUE);
  EXPECT_EQ(CountCalls("CloseHandle") + CountCalls("DeviceIoControl") + CountCalls("ReadFile"), 0u);
  AddLpt();
  EXPECT_EQ(tmx::ReadParallelStatus(buffer), 1);
  EXPECT_EQ(tmx::Proc().m_lpthandle, nullptr);
}

TEST_F(ParallelChannelTest, LongIdentificationIsCutToTheBuffer) {
  printer_.device_id = std::string(300, 'X');
  for (int os_class : {3, 4}) {
    tmx::testhost::Reset();
    OnClass(os_class);
    os_class == 3 ? AddLpt() : AddEcp();
    // The eight bytes behind the 64 offered to the call are a guard area that shows any overrun.
    uint8_t buffer[64 + 8];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint32_t count = 0;
    EXPECT_EQ(tmx::ReadParallelDeviceId(buffer, 64, &count), 1);
    EXPECT_EQ(count, 64u);
    // The cut text fills the buffer to its last byte without a NUL, so a caller has to go by the
    // count.
    EXPECT_EQ(buffer[63], 'X');
    EXPECT_EQ(buffer[64], 0xEE) << "nothing written past the buffer";
  }
}

TEST_F(ParallelChannelTest, DriverFormSizeAnswers) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  const struct {
    const char* name;
    bool fail;
    int32_t size;
    int result;
    bool message;
    bool allocates;
  } cases[] = {
      {"size request fails", true, 0, 0, false, false},
      {"size 0", false, 0, 0, true, false},
      {"negative size", false, -5, 0, true, false},
      {"size at the top of its range", false, INT32_MAX, 0, false, true},
      {"a size the device then fills", false, 40, 1, false, true},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    OnClass(tmx::OSCLASS_NT5PLUS);
    AddEcp();
    ecp_->fail_id_size = c.fail;
    ecp_->report_id_size = true;
    ecp_->id_size = c.size;
    uint8_t buffer[256] = {};
    uint32_t count = 0;
    EXPECT_EQ(tmx::ReadParallelDeviceId(buffer, sizeof buffer, &count), c.result) << c.name;
    const bool message =
        !DebugTexts().empty() &&
        DebugTexts()[0] == "[Device Monitor] : parallel NT parallel QUERY_DEVICE_ID_SIZE error\n";
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(CountCalls("LocalAlloc") > 0, c.allocates) << c.name;
    if (c.allocates && c.size == INT32_MAX) {
      EXPECT_EQ(CallsNamed("LocalAlloc")[0].args[1], std::to_string(uint64_t{INT32_MAX} + 10))
          << "size + 10 without overflow";
    }
    EXPECT_EQ(tmx::Proc().m_ecphandle, nullptr) << c.name;
    EXPECT_EQ(M().OpenHandles(), 0u) << c.name;
    EXPECT_EQ(tmx::testhost::OutstandingAllocations(), 0) << c.name;
  }
}

TEST_F(ParallelChannelTest, FailedAllocationClosesTheChannel) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  tmx::testhost::FailCall("LocalAlloc", 1, tmx::ERROR_NOT_ENOUGH_MEMORY);
  uint8_t buffer[256] = {};
  uint32_t count = 0;
  EXPECT_EQ(tmx::ReadParallelDeviceId(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(tmx::Proc().m_ecphandle, nullptr);
  EXPECT_EQ(M().OpenHandles(), 0u);
}

TEST_F(ParallelChannelTest, DirectionBytes) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  tmx::Proc().m_parhandle = tmx::Sys().CreateFileA("\\\\.\\Quendal1", tmx::GENERIC_READ, 0, nullptr,
                                                   tmx::OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(tmx::SetParallelDirection(1), 0);
  EXPECT_NE(tmx::SetParallelDirection(0), 0);
  const auto requests = CallsNamed("DeviceIoControl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].args[2], std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(requests[1].args[2], std::string(4, '\0'));
  EXPECT_EQ(ecp_->directions, (std::vector<tmx::DWORD>{1, 0}));
}

}  // namespace
