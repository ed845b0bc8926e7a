// The parallel port's pure rules: the device ID's length field against what arrived, and what the
// ECP driver's request values and the serial time-outs ask of the port.
#include <gtest/gtest.h>

#include <string>

#include "hw/device_id.h"
#include "hw/parport_device_id.h"
#include "hw/parport_requests.h"
#include "sim/parallel_port.h"

namespace tmx::hw {
namespace {

std::string Framed(size_t length, const std::string& text, bool big_endian = true) {
  const char high = static_cast<char>(length >> 8), low = static_cast<char>(length & 0xFF);
  return (big_endian ? std::string{high, low} : std::string{low, high}) + text;
}

TEST(ParallelIdTest, LengthFieldDecidesWhatIsTaken) {
  const std::string id = "MFG:Sim;MDL:TX-300;";
  const struct {
    const char* name;
    std::string reply;
    bool ok;
    std::string text;
  } cases[] = {
      {"big-endian, whole", Framed(id.size() + 2, id), true, id},
      {"little-endian quirk", Framed(id.size() + 2, id, false), true, id},
      {"length shorter than what came", Framed(10, id), true, id.substr(0, 8)},
      {"a zero byte is part of the text", Framed(9, std::string("MFG:\0Sim", 7)), true,
       std::string("MFG:\0Sim", 7)},
      {"a zero byte first", Framed(6, std::string("\0MDL", 4)), true, std::string("\0MDL", 4)},
      {"empty text", Framed(2, ""), true, ""},
      {"length over what arrived", Framed(id.size() + 3, id), false, ""},
      {"length below the field itself", Framed(1, id), false, ""},
      {"length 0", Framed(0, id), false, ""},
      {"endless: 0xFFFF", Framed(0xFFFF, id), false, ""},
      {"past the most taken either way", Framed(0x0410, std::string(1100, 'x')), false, ""},
      {"1023 is the most taken", Framed(1023, std::string(1021, 'x')), true,
       std::string(1021, 'x')},
      {"no length field", std::string(1, '\0'), false, ""},
  };
  for (const auto& c : cases) {
    std::string text = "left over";
    EXPECT_EQ(
        ParallelIdText(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size(), &text),
        c.ok)
        << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
  std::string text;
  EXPECT_FALSE(ParallelIdText(nullptr, 4, &text));
}

// tulmex-devhost gives the library a parallel device ID as the simulator gives the same ID: every
// byte, so that a match text behind a zero byte is found on both hosts.
TEST(ParallelIdTest, BothHostsGiveTheSameId) {
  for (const std::string& id :
       {std::string("MFG:Sim;MDL:TX-300;"), std::string("MFG:Sim;\0MDL:TX-300;", 20),
        std::string("\0\0MFG:Sim;MDL:TX-300;\0", 22)}) {
    sim::ParallelPrinter printer;
    printer.device_id = id;
    sim::EcpDriver driver(&printer);
    uint8_t served[256] = {};
    sim::DWORD returned = 0;
    ASSERT_TRUE(driver.Control(kParQueryDeviceId, nullptr, 0, served, sizeof served, &returned).ok);
    const std::string reply = Framed(id.size() + 2, id);
    std::string text;
    ASSERT_TRUE(
        ParallelIdText(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &text));
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(served), returned));
    EXPECT_TRUE(MatchesDeviceId(text, "MDL:TX-300"));
  }
}

// The length is known from the field alone, before the rest is read.
TEST(ParallelIdTest, LengthOfTheFieldAlone) {
  EXPECT_EQ(ParallelIdLength(0x00, 0x29), 41u);
  EXPECT_EQ(ParallelIdLength(0x29, 0x00), 41u);  // little-endian, as big-endian it is too long
  EXPECT_EQ(ParallelIdLength(0x03, 0xFF), 1023u);
  EXPECT_EQ(ParallelIdLength(0x04, 0x00), 4u);  // 0x0400 is too long; read the other way, 4
  EXPECT_EQ(ParallelIdLength(0xFF, 0xFF), 0u);
  EXPECT_EQ(ParallelIdLength(0x00, 0x01), 256u);  // 1 cannot be; 0x0100 can, and is checked later
  EXPECT_EQ(ParallelIdLength(0x00, 0x00), 0u);
}

TEST(ParportRequestsTest, RequestValuesMapToThePortsModes) {
  EXPECT_EQ(ModeOfRequest(16), PortMode::kEcp);
  EXPECT_EQ(ModeOfRequest(0), PortMode::kNibble);
  EXPECT_EQ(SoftwareOfMethod(5), false);
  EXPECT_EQ(SoftwareOfMethod(0), true);
  EXPECT_EQ(ReverseOfDirection(0), true);
  EXPECT_EQ(ReverseOfDirection(1), false);
  for (uint8_t other : {1, 4, 6, 15, 17, 255}) {
    EXPECT_FALSE(ModeOfRequest(other)) << int{other};
    EXPECT_FALSE(SoftwareOfMethod(other)) << int{other};
  }
  EXPECT_FALSE(ReverseOfDirection(2));
  EXPECT_FALSE(ReverseOfDirection(0x100));
}

TEST(ParportRequestsTest, SerialTimeoutsBecomeTransferTimeouts) {
  const struct {
    PortTimeouts timeouts;
    bool read;
    uint32_t size, want;
  } cases[] = {
      {{{1500, 0, 15000, 0, 10000}}, true, 8, 15000},
      {{{1500, 0, 15000, 0, 10000}}, false, 8, 10000},
      {{{0xFFFFFFFF, 0, 150, 0, 100}}, true, 8, 150},
      {{{0, 2, 100, 3, 50}}, true, 10, 120},
      {{{0, 2, 100, 3, 50}}, false, 10, 80},
      {{{0, 0, 0, 0, 0}}, true, 8, 5000},  // no limit asked: the host's own
      {{{0, 0, 0, 0, 0}}, false, 8, 5000},
      {{{0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0}}, true, 1000, 0xFFFFFFFF},  // no wrap-around
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransferTimeoutMs(c.timeouts, c.read, c.size, 5000), c.want)
        << c.timeouts.values[2] << " " << c.read << " " << c.size;
  }
}

}  // namespace
}  // namespace tmx::hw
