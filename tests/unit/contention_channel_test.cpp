#include "arbitration/contention_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "call_sequence.h"
#include "devhost/contention_driver.h"
#include "devhost/machine.h"
#include "fixture.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::testhost::CallsNamed;

TEST(OwnerNames, CodeToNameAndBack) {
  const struct {
    uint8_t code;
    const char* name;
  } named[] = {{16, "PRINT"}, {32, "SCAN"},   {5, "USEPT"}, {33, "WIA"},  {80, "FAXTO"},
               {81, "FAXSM"}, {119, "SMART"}, {128, "RCP"}, {153, "INST"}};
  for (const auto& n : named) {
    EXPECT_STREQ(tmx::OwnerNameFromCode(n.code), n.name);
    EXPECT_EQ(tmx::OwnerCodeFromName(n.name), n.code) << n.name;
  }
  // Codes 1 and 2 share their names with 16 and 32, so the mapping is not symmetric: 1 gives
  // "PRINT", but "PRINT" gives 16.
  EXPECT_STREQ(tmx::OwnerNameFromCode(1), "PRINT");
  EXPECT_STREQ(tmx::OwnerNameFromCode(2), "SCAN");
  for (uint8_t unnamed : {0, 0x11, 0xAA, 200, 255})
    EXPECT_STREQ(tmx::OwnerNameFromCode(unnamed), "NOT");
  // Names match whole and by case: a prefix, a longer word or a trailing space gives 0, and so
  // does "NOT", the text that codes without a name turn into.
  for (const char* unknown : {"NOT", "", "SCANNER", "SCA", "scan", "Print", "AA", "PRINT "})
    EXPECT_EQ(tmx::OwnerCodeFromName(unknown), 0) << '"' << unknown << '"';
}

class ContentionChannelTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    driver_ = std::make_shared<tmx::devhost::ContentionDriver>();
    tmx::testhost::TheMachine().AddDevice("\\\\.\\VARNODC", driver_);
  }
  std::shared_ptr<tmx::devhost::ContentionDriver> driver_;
};

TEST_F(ContentionChannelTest, QuerySendsAAAndReadsTheOwner) {
  driver_->SetOwner("FAXSM");
  tmx::OwnerName reply;
  ASSERT_TRUE(tmx::QueryPortOwner(&reply));
  EXPECT_STREQ(reply.text, "FAXSM");

  const auto opens = CallsNamed("CreateFileA");
  ASSERT_EQ(opens.size(), 1u);
  // path, access, share 0 (exclusive), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL
  EXPECT_EQ(opens[0].args,
            (std::vector<std::string>{"\\\\.\\VARNODC", Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE),
                                      "0", "2", "128"}));
  const auto requests = CallsNamed("DeviceIoControl");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args[1], std::to_string(0x9C402408u));
  EXPECT_EQ(requests[0].args[2], std::string("AA\0", 3));
  EXPECT_EQ(requests[0].args[3], "3");
  EXPECT_EQ(requests[0].args[4], std::string(10, '\0'))
      << "the reply buffer is zeroed before the call";
  EXPECT_EQ(requests[0].args[5], "10");
  EXPECT_EQ(tmx::testhost::CountCalls("CloseHandle"), 1u);
  EXPECT_EQ(tmx::testhost::TheMachine().OpenHandles(), 0u);
}

TEST_F(ContentionChannelTest, SetSendsTheNameWithItsNul) {
  const struct {
    const char* name;
    size_t length;
  } cases[] = {{"PRINT", 6}, {"NOT", 4}, {"SCAN", 5}, {"WIA", 4}};
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    tmx::testhost::TheMachine().AddDevice("\\\\.\\VARNODC", driver_);
    tmx::SetPortOwner(c.name);
    const auto requests = CallsNamed("DeviceIoControl");
    ASSERT_EQ(requests.size(), 1u);
    // The length counts the terminator, so "PRINT" goes out as 6 bytes; building the string from
    // pointer and length keeps that NUL in the comparison.
    EXPECT_EQ(requests[0].args[2], std::string(c.name, c.length));
    EXPECT_EQ(requests[0].args[3], std::to_string(c.length));
    EXPECT_EQ(driver_->Owner(), c.name);
  }
}

TEST_F(ContentionChannelTest, TenByteReplyWithoutNulIsReadWhole) {
  // Ten characters fill the whole reply and leave no terminator from the driver, so the text has
  // to be ended behind the tenth before it can be read as a string.
  driver_->SetRawReply("PRINTPRINT");
  tmx::OwnerName reply;
  ASSERT_TRUE(tmx::QueryPortOwner(&reply));
  EXPECT_EQ(std::string(reply.text), "PRINTPRINT");
  EXPECT_EQ(tmx::OwnerCodeFromName(reply.text), 0);
}

TEST_F(ContentionChannelTest, FailedExchanges) {
  tmx::OwnerName reply;
  driver_->FailRequests(tmx::ERROR_GEN_FAILURE);
  EXPECT_FALSE(tmx::QueryPortOwner(&reply));
  EXPECT_EQ(tmx::testhost::CountCalls("CloseHandle"), 1u) << "closed whatever the call returned";

  // Here the open itself fails, so there is neither a request to send nor a handle to close.
  tmx::testhost::Reset();  // no device at all
  EXPECT_FALSE(tmx::QueryPortOwner(&reply));
  tmx::SetPortOwner("SCAN");
  EXPECT_EQ(tmx::testhost::CountCalls("DeviceIoControl"), 0u);
  EXPECT_EQ(tmx::testhost::CountCalls("CloseHandle"), 0u);
  EXPECT_TRUE(tmx::testhost::DebugTexts().empty());
}

TEST_F(ContentionChannelTest, DriverInUse) {
  using tmx::testhost::Wow64;
  // A 6.x release is enough by itself, while 5.1 counts only with a yes from Wow64; kAbsent leads
  // on to the version check just as kNo does.
  const struct {
    uint32_t major, minor;
    Wow64 wow64;
    bool in_use;
  } cases[] = {
      {6, 0, Wow64::kNo, true},  {6, 1, Wow64::kNo, true},      {5, 1, Wow64::kNo, false},
      {5, 1, Wow64::kYes, true}, {5, 0, Wow64::kAbsent, false}, {4, 0, Wow64::kNo, false},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    tmx::testhost::SetVersion(2, c.major, c.minor);
    tmx::testhost::SetWow64(c.wow64);
    EXPECT_EQ(tmx::PortDriverInUse(), c.in_use) << c.major << "." << c.minor;
    // The release is asked only when the 64-bit answer is no.
    EXPECT_EQ(tmx::testhost::CountCalls("GetVersionExA") > 0, c.wow64 != Wow64::kYes);
  }
}

}  // namespace

// A process killed while it held the arbitration lock can leave its handle on the driver open for
// a moment after the lock has passed on: the exclusive open is made again, 10 ms apart, while it
// meets another handle, and only then does the exchange fail. Other refusals are not retried.
TEST_F(ContentionChannelTest, OpenThatMeetsAnotherHandleIsMadeAgain) {
  const struct {
    int failures;  // sharing violations before the open succeeds (from then on: 0 = never)
    tmx::DWORD error;
    bool answered;
    size_t opens;
    size_t sleeps;
  } cases[] = {
      {2, tmx::ERROR_SHARING_VIOLATION, true, 3, 2},
      {49, tmx::ERROR_SHARING_VIOLATION, true, 50, 49},
      {0, tmx::ERROR_SHARING_VIOLATION, false, 50, 49},
      {0, tmx::ERROR_ACCESS_DENIED, false, 1, 0},
      {0, tmx::ERROR_FILE_NOT_FOUND, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures with " << c.error);
    tmx::testhost::Reset();
    tmx::testhost::TheMachine().AddDevice("\\\\.\\VARNODC", driver_);
    driver_->SetOwner("SCAN");
    tmx::testhost::FailCall("CreateFileA", 1, c.error, /*from_on=*/true);
    int opens = 0;
    // The failure of an open is decided before the hook runs: the last failing one lifts it.
    tmx::testhost::OnCall([&](const tmx::testhost::Call& call) {
      // With failures = 2 the hook clears the failure at open 2 and open 3 succeeds: 3 opens, 2
      // sleeps. With failures = 0 the count starts at 1 and never matches, so the failure stays.
      if (call.name == "CreateFileA" && ++opens == c.failures) tmx::testhost::ClearFailures();
    });
    tmx::OwnerName reply;
    EXPECT_EQ(tmx::QueryPortOwner(&reply), c.answered);
    if (c.answered) {
      EXPECT_STREQ(reply.text, "SCAN");
    }
    EXPECT_EQ(CallsNamed("CreateFileA").size(), c.opens);
    const auto sleeps = tmx::testhost::Sleeps();
    EXPECT_EQ(sleeps.size(), c.sleeps);
    for (tmx::DWORD ms : sleeps) EXPECT_EQ(ms, 10u);
    EXPECT_EQ(CallsNamed("DeviceIoControl").size(), c.answered ? 1u : 0u);
    // The hook refers to opens and c of this round, so it has to go before they do.
    tmx::testhost::OnCall(nullptr);
  }
}
