#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/device_id.h"

namespace {

using tmx::hw::DeviceIdText;
using tmx::hw::MatchesDeviceId;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct LengthCase {
  const char* what;
  std::string reply;  // as the device sent it
  bool ok;
  std::string text;
};

TEST(DeviceIdText, ReadsTheLengthFieldByTheRule) {
  const std::string id = "MFG:ACME;MDL:TX-300;";  // 20 bytes, 22 with the field
  const std::vector<LengthCase> cases = {
      {"big-endian", std::string("\x00\x16", 2) + id, true, id},
      {"little-endian when big-endian is out of range", std::string("\x16\x00", 2) + id, true, id},
      {"length shorter than the answer cuts the text", std::string("\x00\x0A", 2) + id, true,
       "MFG:ACME"},
      {"bytes after the length are not text", std::string("\x00\x16", 2) + id + "garbage", true,
       id},
      {"text ends at a zero byte", std::string("\x00\x16", 2) + "MDL:A\0;MORE;xxxxxxxxx", true,
       "MDL:A"},
      {"an answer cut short gives what came", std::string("\x01\x00", 2) + id, true, id},
      {"length counts only itself", std::string("\x00\x02", 2), true, ""},
      {"length below 2 both ways", std::string("\x00\x01", 2) + id, false, ""},
      {"length past the largest answer both ways", std::string("\xFF\xFF", 2) + id, false, ""},
      {"too short for a length", std::string("\x00", 1), false, ""},
  };
  for (const LengthCase& c : cases) {
    const std::vector<uint8_t> reply = Bytes(c.reply);
    std::string text = "left over";
    EXPECT_EQ(DeviceIdText(reply.data(), reply.size(), &text), c.ok) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

// Lengths whose big-endian reading also fits must not be taken little-endian.
TEST(DeviceIdText, PrefersBigEndianWhenBothFit) {
  std::vector<uint8_t> reply(0x0202, 'x');
  reply[0] = 0x01;  // big-endian 0x0102 = 258 fits; little-endian 0x0201 = 513 fits too
  reply[1] = 0x02;
  std::string text;
  ASSERT_TRUE(DeviceIdText(reply.data(), reply.size(), &text));
  EXPECT_EQ(text.size(), 256u);
}

TEST(DeviceIdText, NeverReadsPastTheLargestAnswer) {
  std::vector<uint8_t> reply(4096, 'x');
  reply[0] = 0x03;  // 1023 big-endian, announced and sent in full
  reply[1] = 0xFF;
  std::string text;
  ASSERT_TRUE(DeviceIdText(reply.data(), reply.size(), &text));
  EXPECT_EQ(text.size(), tmx::hw::kMaxDeviceIdReply - 2);
  EXPECT_FALSE(DeviceIdText(nullptr, 10, &text));
}

TEST(MatchesDeviceId, FindsTheTextAnywhereCaseSensitive) {
  const std::string id = "MFG:ACME;CMD:PCL;MDL:TX-300;";
  struct {
    const char* match;
    bool found;
  } cases[] = {{"MDL:TX-300", true},  {"MFG:ACME", true},     {";", true},        {"", true},
               {"mdl:tx-300", false}, {"MDL:TX-3000", false}, {"TX-300;X", false}};
  for (const auto& c : cases) EXPECT_EQ(MatchesDeviceId(id, c.match), c.found) << c.match;
}

// The model is the value of the MODEL or MDL key, found only as a whole key.
TEST(ModelOf, TakesTheModelKeysValue) {
  struct {
    const char* id;
    const char* model;
  } cases[] = {{"MFG:ACME;MDL:TX-300;CLS:PRINTER;", "TX-300"},
               {"MDL:TX-300", "TX-300"},
               {"MANUFACTURER:ACME;MODEL:Office 9;", "Office 9"},
               {"MFG:ACME;CMDL:X;MDL:Y;", "Y"},
               {"MFG:ACME;CMD:PCL;", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(tmx::hw::ModelOf(c.id), c.model) << c.id;
}

// An answer without a usable length says what its field holds.
TEST(DeviceIdText, SaysWhyAnAnswerIsUnusable) {
  struct {
    std::string reply;
    const char* why;
  } cases[] = {
      {std::string("\x00", 1), "an answer of 1 bytes has no length field"},
      {std::string("\x00\x01", 2) + "MDL:X;", "says 1 in an answer of 8 bytes, too few"},
      {std::string("\xFF\xFF", 2) + "MDL:X;", "says 65535 in an answer of 8 bytes, more than the"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> reply = Bytes(c.reply);
    std::string text, why;
    EXPECT_FALSE(DeviceIdText(reply.data(), reply.size(), &text, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

}  // namespace
