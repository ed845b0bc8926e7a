/*
 * Checks how debug texts are formatted and when they are written at all. FormatText fills a buffer
 * the caller gives and returns the length without the NUL; DebugFormat builds its text in the
 * calling thread's LogBuf and passes it to the debug channel, but only while a listener wants it.
 * The later tests switch that wish with SetDebugTextWanted and compare the received texts, the
 * buffer and the arbitration results, which must not depend on anybody listening.
 */
#include "core/debug_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/platform.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::FormatText;

struct FormatCase {
  const char* format;
  // This is a view of an array that lives as long as the table it is written in, so a copy of a
  // case must not outlive the table.
  std::initializer_list<tmx::FormatArg> args;
  const char* expected;
};

TEST(FormatText, Conversions) {
  // Without a NUL behind the four letters, the formatter has to stop at the length that
  // BoundedText carries.
  const char noterm[4] = {'A', 'B', 'C', 'D'};
  // The last rows fix what odd input gives: an unknown conversion is copied as it stands, a
  // conversion without an argument adds nothing ("%d %d" with 1 gives "1 "), and a text given for
  // %d is left out rather than read as a number.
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
    // Eight guard bytes follow the part the formatter may use. The full text has 1003 characters
    // (1000, then "-1", then "1"), so it is cut at each of these sizes; with size 1 there is room
    // for the NUL alone and the result is 0.
    std::string buf(size + 8, '#');
    const size_t n =
        FormatText(&buf[0], size, "%s%d%x", {long_text.c_str(), int32_t{-1}, uint32_t{1}});
    EXPECT_EQ(n, size - 1);
    EXPECT_EQ(buf[size - 1], '\0');
    EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "size " << size;
  }
  // With size 0 not even the terminator may be written.
  char untouched = '#';
  EXPECT_EQ(FormatText(&untouched, 0, "%s", {"x"}), 0u);
  EXPECT_EQ(untouched, '#');
}

class DebugTextTest : public HostTest {};

TEST_F(DebugTextTest, EachThreadFormatsIntoItsOwnBuffer) {
  char* mine = tmx::LogBuf();
  char* theirs = nullptr;
  // The other thread has ended by the time of the comparison, so its pointer is compared but never
  // read through.
  std::thread([&] { theirs = tmx::LogBuf(); }).join();
  EXPECT_NE(mine, theirs);

  // Two threads formatting at once never mix their texts.
  auto run = [](int32_t tag) {
    for (int i = 0; i < 2000; ++i) tmx::DebugFormat("[Device Monitor] tag %d end\n", {tag});
  };
  std::thread a(run, 1111111), b(run, 2222222);
  a.join();
  b.join();
  // The order in which the two threads' texts arrive is not fixed, so each text is checked by
  // itself and then the total, 2 times 2000.
  for (const std::string& text : tmx::testhost::DebugTexts())
    EXPECT_TRUE(text == "[Device Monitor] tag 1111111 end\n" ||
                text == "[Device Monitor] tag 2222222 end\n")
        << text;
  EXPECT_EQ(tmx::testhost::DebugTexts().size(), 4000u);
}

}  // namespace

namespace {

using tmx::testhost::SetDebugTextWanted;

// What a run of arbitration calls gives back and leaves in the shared record: the same whether or
// not anybody listens on the debug channel.
struct Outcome {
  std::vector<int32_t> results;
  uint8_t portex;
  int32_t aquirecount, portfree;
  bool operator==(const Outcome& o) const {
    return results == o.results && portex == o.portex && aquirecount == o.aquirecount &&
           portfree == o.portfree;
  }
};

class DebugTextWantedTest : public HostTest {};

TEST_F(DebugTextWantedTest, TextsAreExactWhenWantedAndNeitherMadeNorWrittenWhenNot) {
  using Texts = std::vector<std::string>;
  // With the driver, "VARNOD" comes before whatever else a PortAcquire call writes, so the refused
  // acquire of 32 leaves that one text, and without the driver none. PortAcquire16 writes its own
  // two texts and no "VARNOD".
  const struct {
    const char* name;
    bool driver;  // Vista: the acquire names the driver first (its device is missing here)
    Texts texts;  // what a listener receives
  } cases[] = {
      {"without the driver",
       false,
       {"[Device Monitor] m_;aquirecount = 1 \n", "[Device Monitor] Port Aquire -> True\n",
        "[Device Monitor] PortRelease Port x = 2 m_portex = 16\n",
        "[Device Monitor] PortRelease Port x = 16 m_portex = 0\n",
        "[Device Monitor] PortRelease Port x = 16 m_portex = 0\n",
        "[Device Monitor] m_;aquirecount = 0 \n", "[Device Monitor] Port Aquire -> True\n",
        "[Device Monitor] PortAcquire16 call\n", "[Device Monitor] PortAcquire16 False\n"}},
      {"with the driver",
       true,
       {"VARNOD", "[Device Monitor] m_;aquirecount = 1 \n",
        "[Device Monitor] Port Aquire -> True\n", "VARNOD",
        "[Device Monitor] PortRelease Port x = 2 m_portex = 16\n",
        "[Device Monitor] PortRelease Port x = 16 m_portex = 0\n",
        "[Device Monitor] PortRelease Port x = 16 m_portex = 0\n", "VARNOD",
        "[Device Monitor] m_;aquirecount = 0 \n", "[Device Monitor] Port Aquire -> True\n",
        "[Device Monitor] PortAcquire16 call\n", "[Device Monitor] PortAcquire16 False\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcomes[2];
    for (const bool wanted : {true, false}) {
      SCOPED_TRACE(wanted ? "a listener" : "nobody listens");
      tmx::testhost::Reset();
      if (!c.driver) tmx::testhost::SetVersion(tmx::VER_PLATFORM_WIN32_NT, 5, 1);
      SetDebugTextWanted(wanted);
      // A mark in the buffer: if it is still there after a run without a listener, no text was
      // even formatted.
      std::snprintf(tmx::LogBuf(), tmx::kLogBufSize, "%s", "left from before");
      Outcome& o = outcomes[wanted ? 0 : 1];
      o.results.push_back(PortAcquire(1));   // print: granted, count 1
      o.results.push_back(PortAcquire(32));  // refused silently while print is counted
      o.results.push_back(PortRelease(2));   // accepted while the count is above 0
      o.results.push_back(PortRelease(16));  // the print release: count back to 0
      o.results.push_back(PortRelease(16));  // refused: the port is free and nothing is counted
      o.results.push_back(PortAcquire(2));   // scan: granted
      uint8_t code = 81;
      // Starts at a value that is neither answer, so the 0 in the results shows that the call
      // wrote its refusal.
      int32_t granted = -1;
      PortAcquire16(&code, &granted);  // refused: scan holds the port
      o.results.push_back(granted);
      o.portex = S().m_portex;
      o.aquirecount = S().m_aquirecount;
      o.portfree = S().m_portfree;
      if (wanted) {
        EXPECT_EQ(tmx::testhost::DebugTexts(), c.texts);
      } else {
        EXPECT_EQ(tmx::testhost::CountCalls("OutputDebugStringA"), 0u);
        EXPECT_TRUE(tmx::testhost::DebugTexts().empty());
        EXPECT_STREQ(tmx::LogBuf(), "left from before") << "a text was formatted for nobody";
      }
    }
    EXPECT_TRUE(outcomes[0] == outcomes[1]) << "the texts changed what the calls did";
    EXPECT_EQ(outcomes[0].results, (std::vector<int32_t>{1, 0, 1, 1, 0, 1, 0}));
  }
}

TEST_F(DebugTextWantedTest, AListenerThatComesLaterGetsEveryTextFromThenOn) {
  // The wish is looked at on each call, not once at the start, so it can change between two texts.
  SetDebugTextWanted(false);
  tmx::DebugText("[Device Monitor] before\n");
  tmx::DebugFormat("[Device Monitor] before %d\n", {int32_t{1}});
  SetDebugTextWanted(true);
  tmx::DebugText("[Device Monitor] from then on\n");
  tmx::DebugFormat("[Device Monitor] value %d, %x\n", {int32_t{-5}, uint32_t{0xAA}});
  SetDebugTextWanted(false);
  tmx::DebugFormat("[Device Monitor] after %d\n", {int32_t{2}});
  EXPECT_EQ(tmx::testhost::DebugTexts(),
            (std::vector<std::string>{"[Device Monitor] from then on\n",
                                      "[Device Monitor] value -5, aa\n"}));
  // The "after" text was not formatted either, so the buffer still holds the last one that was
  // wanted.
  EXPECT_STREQ(tmx::LogBuf(), "[Device Monitor] value -5, aa\n");
}

}  // namespace
