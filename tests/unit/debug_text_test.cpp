#include "core/debug_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "fixture.h"

namespace {

using tmx::FormatText;

struct FormatCase {
  const char* format;
  std::initializer_list<tmx::FormatArg> args;
  const char* expected;
};

TEST(FormatText, Conversions) {
  const char noterm[4] = {'A', 'B', 'C', 'D'};
  const FormatCase cases[] = {
      {"[Device Monitor] m_;aquirecount = %d \n",
       {int32_t{2}},
       "[Device Monitor] m_;aquirecount = 2 \n"},
      {"%d", {int32_t{-7}}, "-7"},
      {"%d", {int32_t{INT32_MIN}}, "-2147483648"},
      {"%d", {uint32_t{200}}, "200"},
      {"%u", {uint32_t{4294967295u}}, "4294967295"},
      {"%x", {uint32_t{0xBEEF}}, "beef"},
      {"%x", {uint32_t{0}}, "0"},
      {"%x", {reinterpret_cast<const void*>(uintptr_t{0x1234abcd})}, "1234abcd"},
      {"%s|%s", {"id", static_cast<const char*>(nullptr)}, "id|(null)"},
      {"%s", {tmx::BoundedText{noterm, 4}}, "ABCD"},
      {"100%% %q", {}, "100% %q"},
      {"%d %d", {int32_t{1}}, "1 "},
      {"%d", {"text"}, ""},
  };
  for (const FormatCase& c : cases) {
    char out[64];
    const size_t n = FormatText(out, sizeof out, c.format, c.args);
    EXPECT_STREQ(out, c.expected) << c.format;
    EXPECT_EQ(n, std::strlen(c.expected));
  }
}

TEST(FormatText, WideHandleShowsItsLow32Bits) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "handles are 32 bits here";
  char out[32];
  const auto handle = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1234567889abcdefull));
  FormatText(out, sizeof out, "%x", {handle});
  EXPECT_STREQ(out, "89abcdef");
}

TEST(FormatText, NeverWritesPastTheBuffer) {
  const std::string long_text(1000, 'x');
  for (size_t size : {size_t{1}, size_t{2}, size_t{16}, size_t{256}}) {
    std::string buf(size + 8, '#');
    const size_t n =
        FormatText(&buf[0], size, "%s%d%x", {long_text.c_str(), int32_t{-1}, uint32_t{1}});
    EXPECT_EQ(n, size - 1);
    EXPECT_EQ(buf[size - 1], '\0');
    EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "size " << size;
  }
  char untouched = '#';
  EXPECT_EQ(FormatText(&untouched, 0, "%s", {"x"}), 0u);
  EXPECT_EQ(untouched, '#');
}

class DebugTextTest : public HostTest {};

TEST_F(DebugTextTest, EachThreadFormatsIntoItsOwnBuffer) {
  char* mine = tmx::LogBuf();
  char* theirs = nullptr;
  std::thread([&] { theirs = tmx::LogBuf(); }).join();
  EXPECT_NE(mine, theirs);

  // Two threads formatting at once never mix their texts.
  auto run = [](int32_t tag) {
    for (int i = 0; i < 2000; ++i) tmx::DebugFormat("[Device Monitor] tag %d end\n", {tag});
  };
  std::thread a(run, 1111111), b(run, 2222222);
  a.join();
  b.join();
  for (const std::string& text : tmx::testhost::DebugTexts())
    EXPECT_TRUE(text == "[Device Monitor] tag 1111111 end\n" ||
                text == "[Device Monitor] tag 2222222 end\n")
        << text;
  EXPECT_EQ(tmx::testhost::DebugTexts().size(), 4000u);
}

}  // namespace
