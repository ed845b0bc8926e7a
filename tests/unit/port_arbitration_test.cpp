#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arbitration/contention_channel.h"
#include "call_sequence.h"
#include "devhost/contention_driver.h"
#include "devhost/machine.h"
#include "fixture.h"
#include "tulmex/tulmex.h"

namespace {

using Texts = std::vector<std::string>;
const auto kWindow = reinterpret_cast<TulmexWindow>(uintptr_t{0x5150});

const char kTrue[] = "[Device Monitor] Port Aquire -> True\n";
const char kFalse[] = "[Device Monitor] Port Aquire -> False\n";
// The texts are compared character by character, so the semicolon after "m_" and the space before
// the line break have to stay.
std::string Count(int n) {
  return "[Device Monitor] m_;aquirecount = " + std::to_string(n) + " \n";
}

// The driver path is in use on Vista; on XP (a native 32-bit process) it is not.
class PortArbitrationTest : public HostTest {
 protected:
  void UseDriver(bool on) {
    driver_on_ = on;
    // Platform 2 with version 6.0 stands for Vista and 5.1 for XP. The version alone selects the
    // path; adding the device below merely gives the driver path something to open.
    tmx::testhost::SetVersion(2, on ? 6 : 5, on ? 0 : 1);
    if (on) tmx::testhost::TheMachine().AddDevice("\\\\.\\VARNODC", driver_);
  }
  // The names the driver was told, in order.
  std::vector<std::string> Sets() {
    // Reads the recorded requests rather than the driver's state, so a name sent twice or sent and
    // then replaced still shows up.
    std::vector<std::string> names;
    for (const auto& call : tmx::testhost::CallsNamed("DeviceIoControl")) {
      const std::string request = call.args[2];
      // A request ends in a zero byte, which is cut off here: the 5 bytes of "SCAN" and its
      // terminator become "SCAN". The owner query "AA" is skipped, and it needs its explicit
      // length of 3, since a plain literal would lose the terminator and never match.
      if (request != std::string("AA\0", 3)) names.push_back(request.substr(0, request.size() - 1));
    }
    return names;
  }
  // The fixture holds the driver across resets, so an owner set for one table row remains until
  // the next row sets its own.
  std::shared_ptr<tmx::devhost::ContentionDriver> driver_ =
      std::make_shared<tmx::devhost::ContentionDriver>();
  bool driver_on_ = false;
};

struct AcquireCase {
  const char* name;
  uint8_t owner;  // m_portex before (with the driver: the driver's owner, by its name)
  int32_t count;
  uint32_t code;
  int32_t result;
  // The owner expected without the driver. The test adjusts it for the one value the driver cannot
  // report.
  uint8_t owner_after;
  int32_t count_after;
  Texts texts;  // after the driver's "VARNOD" and reply
};

// A print is logged with the count already raised, even if it is then refused, and the refusal
// clears the count: with 3 prints counted and owner 0x11, the text says 4 and the record ends at
// 0. Rows without texts are refused before the count is logged.
TEST_F(PortArbitrationTest, AcquireOutcomes) {
  const AcquireCase cases[] = {
      {"print on a free port", 0, 0, 16, 1, 16, 1, {Count(1), kTrue}},
      {"print on the monitor's port", 0xAA, 0, 16, 1, 16, 1, {Count(1), kTrue}},
      {"alias 1 is print", 0, 0, 1, 1, 16, 1, {Count(1), kTrue}},
      {"scan on a free port", 0, 0, 32, 1, 32, 0, {Count(0), kTrue}},
      {"alias 2 is scan", 0xAA, 0, 2, 1, 32, 0, {Count(0), kTrue}},
      {"scan while prints are counted", 0, 2, 32, 0, 0, 2, {}},
      {"print again", 16, 1, 16, 1, 16, 2, {Count(2), kTrue}},
      {"scan while print holds", 16, 1, 32, 0, 16, 1, {}},
      {"scan while print holds uncounted", 16, 0, 32, 0, 16, 0, {Count(0), kFalse}},
      {"print while USEPT", 5, 0, 16, 0, 5, 0, {Count(1), kFalse}},
      {"scan while USEPT", 5, 0, 32, 0, 5, 0, {}},
      {"USEPT while USEPT", 5, 0, 5, 0, 5, 0, {}},
      {"scan again", 32, 0, 32, 1, 32, 0, {Count(0), kTrue}},
      {"scan again while prints are counted", 32, 1, 32, 0, 32, 1, {}},
      {"print while scan holds", 32, 0, 16, 0, 32, 0, {Count(1), kFalse}},
      {"print while GetInterface waits", 0x11, 3, 16, 0, 0x11, 0, {Count(4), kFalse}},
      {"scan while GetInterface waits", 0x11, 0, 32, 0, 0x11, 0, {Count(0), kFalse}},
      {"code 0 on a free port", 0, 0, 0, 1, 0, 0, {Count(0), kTrue}},
      {"code 200 on a free port", 0, 0, 200, 1, 200, 0, {Count(0), kTrue}},
      {"only the low 8 bits count", 0, 0, 0x120, 1, 32, 0, {Count(0), kTrue}},
  };
  for (bool on : {false, true}) {
    for (const AcquireCase& c : cases) {
      // The driver knows owners by name only, and a code without a name reads as "NOT". Such an
      // owner cannot be set up through the driver, so its row runs in the first pass alone; 0 and
      // 0xAA stay in, because "NOT" is the right reply for them.
      const bool named = tmx::OwnerNameFromCode(c.owner) != std::string("NOT");
      if (on && !named && c.owner != 0 && c.owner != 0xAA) continue;  // the driver cannot say it
      tmx::testhost::Reset();
      UseDriver(on);
      // No row uses 0x77 as an owner, so if the driver's reply failed to replace it, the owner
      // check below would show it.
      S().m_portex = on ? 0x77 : c.owner;  // with the driver, the refresh must replace this
      driver_->SetOwner(tmx::OwnerNameFromCode(c.owner));
      S().m_aquirecount = c.count;
      const std::string where = std::string(c.name) + (on ? " (driver)" : "");

      EXPECT_EQ(PortAcquire(c.code), c.result) << where;
      // The driver answers "NOT" for 0xAA and that comes back as 0, so a refused call on this path
      // would leave 0 where the record alone would have kept 0xAA.
      const uint8_t expected_owner = on && c.owner == 0xAA && c.result == 0 ? 0 : c.owner_after;
      EXPECT_EQ(S().m_portex, expected_owner) << where;
      EXPECT_EQ(S().m_aquirecount, c.count_after) << where;
      // A refusal does not touch m_portfree, which is 1 after the reset. The 1 here means
      // unchanged, not that the port is free.
      EXPECT_EQ(S().m_portfree, c.result == 1 ? 0 : 1) << where;
      EXPECT_EQ(S().m_osclass, 5) << where;
      Texts texts = c.texts;
      if (on)
        texts.insert(texts.begin(),
                     {std::string("VARNOD"), std::string(tmx::OwnerNameFromCode(c.owner))});
      EXPECT_EQ(tmx::testhost::DebugTexts(), texts) << where;
      if (on) {
        const auto sets = Sets();
        if (c.result == 1) {
          ASSERT_EQ(sets.size(), 1u) << where;
          // Only the low 8 bits reach the driver: code 0x120 is announced under the name for 0x20,
          // the scan code 32. Aliases go out under the name of what they stand for, so 2 is sent
          // as "SCAN".
          EXPECT_EQ(sets[0], tmx::OwnerNameFromCode(static_cast<uint8_t>(c.code))) << where;
        } else {
          EXPECT_TRUE(sets.empty()) << where;
        }
      }
      EXPECT_EQ(tmx::testhost::TheMachine().OpenHandles(), 0u) << where;
    }
  }
}

// The system is classified once: every later pair makes only its lock rounds and, on the driver
// path, its exchanges, and writes the same texts as the first.
TEST_F(PortArbitrationTest, LaterPairsAskTheSystemNothing) {
  for (const bool on : {false, true}) {
    tmx::testhost::Reset();
    UseDriver(on);
    std::vector<std::string> first_texts;
    for (int pair = 0; pair < 3; ++pair) {
      const size_t calls_before = tmx::testhost::Calls().size();
      const size_t texts_before = tmx::testhost::DebugTexts().size();
      ASSERT_EQ(PortAcquire(32), 1);
      ASSERT_EQ(PortRelease(32), 1);
      const auto calls = tmx::testhost::Calls();
      const auto all_texts = tmx::testhost::DebugTexts();
      const std::vector<std::string> texts(all_texts.begin() + static_cast<long>(texts_before),
                                           all_texts.end());
      if (pair == 0) {
        first_texts = texts;
        continue;
      }
      EXPECT_EQ(texts, first_texts) << "driver " << on << ", pair " << pair;
      for (size_t i = calls_before; i < calls.size(); ++i) {
        const std::string& name = calls[i].name;
        const bool expected =
            name == "LockArbitration" || name == "UnlockArbitration" ||
            name == "OutputDebugStringA" ||
            // who holds the port is noted beside the record at every grant and release
            name == "PortHolderBoard" || name == "GetProcessIdentity" ||
            name == "GetSystemTimeAsFileTime" ||
            (on && (name == "PrepareDeviceRequests" || name == "CreateFileA" ||
                    name == "DeviceIoControl" || name == "CloseHandle"));
        EXPECT_TRUE(expected) << name << ", driver " << on << ", pair " << pair;
      }
    }
  }
}

// The device is added by hand although the driver is not in use, so an open would succeed. This
// shows that the calls stay away from it by choice and not because it is absent.
TEST_F(PortArbitrationTest, AcquireDoesNotOpenTheDriverWhenNotInUse) {
  UseDriver(false);
  tmx::testhost::TheMachine().AddDevice("\\\\.\\VARNODC", driver_);
  PortAcquire(32);
  PortRelease(32);
  PortTest();
  EXPECT_EQ(tmx::testhost::CountCalls("CreateFileA"), 0u);
}

TEST_F(PortArbitrationTest, FailedQueryLeavesTheSharedOwner) {
  UseDriver(true);
  // The query itself fails, so no reply text follows "VARNOD" and the print is judged by the owner
  // in the shared record, which is a scan.
  driver_->FailRequests(tmx::ERROR_GEN_FAILURE);
  S().m_portex = OWNER_SCAN;
  EXPECT_EQ(PortAcquire(16), 0);
  EXPECT_EQ(tmx::testhost::DebugTexts(), (Texts{"VARNOD", Count(1), kFalse}));
  EXPECT_EQ(S().m_portex, OWNER_SCAN);
}

// A driver that does not know its owner (its host started where the record names one) leaves
// the decisions to the record until a granted call tells it an owner; then it answers again.
TEST_F(PortArbitrationTest, ForgottenDriverLeavesTheRecordInChargeUntilTold) {
  UseDriver(true);
  driver_->SetOwner("NOT");
  driver_->ForgetOwner();
  S().m_portex = OWNER_SCAN;
  EXPECT_EQ(PortTest(), 1) << "m_portfree, as after load";
  EXPECT_EQ(PortAcquire(16), 0);
  EXPECT_EQ(S().m_portex, OWNER_SCAN);
  EXPECT_EQ(driver_->Owner(), tmx::devhost::kUnknownOwner);

  EXPECT_EQ(PortRelease(2), 1);
  EXPECT_EQ(driver_->Owner(), "NOT");
  EXPECT_EQ(PortAcquire(1), 1);
  EXPECT_EQ(driver_->Owner(), "PRINT");
  // Once told, a look that finds the folder idle changes nothing.
  driver_->KnowNoOwnerIfForgotten();
  EXPECT_EQ(driver_->Owner(), "PRINT");
  tmx::OwnerName reply;
  EXPECT_TRUE(tmx::QueryPortOwner(&reply));
  EXPECT_STREQ(reply.text, "PRINT");
}

struct ReleaseCase {
  const char* name;
  uint8_t owner;
  int32_t count;
  bool window;
  uint32_t code;
  int32_t result;
  uint8_t owner_after;
  int32_t count_after;
  const char* driver_told;  // null: nothing
};

// Releasing one of two prints leaves count 1, owner 0 and "USEPT" at the driver; releasing the
// last one gives "NOT" and hands the port to the monitor if a window is registered. While prints
// are counted, even a code that does not hold the port succeeds: 32 against owner 16 with count 1
// returns 1 and keeps the count. Alias 2 is mapped to scan here, but 1 is not mapped to print.
TEST_F(PortArbitrationTest, ReleaseOutcomes) {
  const ReleaseCase cases[] = {
      {"scan with a window", 32, 0, true, 32, 1, 0xAA, 0, "NOT"},
      {"scan without a window", 32, 0, false, 32, 1, 0, 0, "NOT"},
      {"alias 2", 32, 0, true, 2, 1, 0xAA, 0, "NOT"},
      {"first of two prints", 16, 2, true, 16, 1, 0, 1, "USEPT"},
      {"last print with a window", 16, 1, true, 16, 1, 0xAA, 0, "NOT"},
      {"last print without a window", 16, 1, false, 16, 1, 0, 0, "NOT"},
      {"1 is not mapped", 16, 0, true, 1, 0, 16, 0, nullptr},
      {"1 lowers the count", 16, 2, true, 1, 1, 0, 1, "USEPT"},
      {"non-holder while prints are counted", 16, 1, true, 32, 1, 0, 1, "USEPT"},
      {"non-holder", 32, 0, true, 33, 0, 32, 0, nullptr},
      {"scan on the monitor's port", 0xAA, 0, true, 2, 0, 0xAA, 0, nullptr},
      {"USEPT itself", 5, 0, true, 5, 1, 0xAA, 0, "NOT"},
  };
  for (bool on : {false, true}) {
    for (const ReleaseCase& c : cases) {
      if (on && c.owner == 0xAA) continue;  // the driver says NOT for it
      tmx::testhost::Reset();
      UseDriver(on);
      S().m_portex = c.owner;
      driver_->SetOwner(tmx::OwnerNameFromCode(c.owner));
      S().m_aquirecount = c.count;
      S().m_alertwnd = c.window ? kWindow : nullptr;
      // Starts at 0 so that a 1 afterwards can only come from the release. A refused release has
      // to leave the 0, which is why the result doubles as the expected value.
      S().m_portfree = 0;
      const std::string where = std::string(c.name) + (on ? " (driver)" : "");

      EXPECT_EQ(PortRelease(c.code), c.result) << where;
      EXPECT_EQ(S().m_portex, c.owner_after) << where;
      EXPECT_EQ(S().m_aquirecount, c.count_after) << where;
      EXPECT_EQ(S().m_portfree, c.result) << where;
      // The text shows the code cut to 8 bits but before alias mapping, so alias 2 is logged as 2
      // and not as 32.
      const Texts entry = {
          "[Device Monitor] PortRelease Port x = " + std::to_string(c.code & 0xFF) +
          " m_portex = " + std::to_string(c.owner) + "\n"};
      EXPECT_EQ(tmx::testhost::DebugTexts(), entry) << where;
      if (on) {
        const auto sets = Sets();
        if (c.driver_told == nullptr) {
          EXPECT_TRUE(sets.empty()) << where;
          EXPECT_EQ(driver_->Owner(), tmx::OwnerNameFromCode(c.owner)) << where;
        } else {
          ASSERT_EQ(sets.size(), 1u) << where;
          EXPECT_EQ(sets[0], c.driver_told) << where;
        }
      }
    }
  }
}

TEST_F(PortArbitrationTest, PrintCountAcrossAcquiresAndReleases) {
  UseDriver(true);
  registerAlet(kWindow);
  EXPECT_EQ(PortAcquire(16), 1);
  EXPECT_EQ(PortAcquire(32), 0) << "a scan between two prints";
  // Code 1 counts as a second print here, which is why a single release of 16 brings the count
  // from 2 to 1 and not to 0.
  EXPECT_EQ(PortAcquire(1), 1);
  EXPECT_EQ(S().m_aquirecount, 2);
  EXPECT_EQ(PortRelease(16), 1);
  EXPECT_EQ(S().m_aquirecount, 1);
  EXPECT_EQ(S().m_portex, OWNER_NONE) << "outstanding prints leave 0, even with a window";
  EXPECT_EQ(driver_->Owner(), "USEPT");

  // The driver now reports USEPT: every acquire is refused.
  EXPECT_EQ(PortAcquire(32), 0);
  // The refused scan still refreshed the record: the owner was 0 after the release and is now what
  // the driver reported.
  EXPECT_EQ(S().m_portex, OWNER_USEPT);
  tmx::testhost::Reset();
  UseDriver(true);
  driver_->SetOwner("USEPT");
  S().m_alertwnd = kWindow;
  EXPECT_EQ(PortAcquire(16), 0);
  EXPECT_EQ(S().m_aquirecount, 0) << "the print acquire that meets USEPT clears the count";
  EXPECT_EQ(PortRelease(32), 0);
  EXPECT_EQ(PortRelease(5), 1) << "USEPT itself ends the state";
  EXPECT_EQ(driver_->Owner(), "NOT");
  EXPECT_EQ(S().m_portex, OWNER_MONITOR);
  EXPECT_EQ(PortAcquire(32), 1);
}

// One exchange with the contention driver, as the platform sees it.
std::vector<Step> Exchange(const std::string& request) {
  const std::string device = "\\\\.\\VARNODC";
  return {{"CreateFileA", {device, Arg(tmx::GENERIC_READ | tmx::GENERIC_WRITE), "0", "2", "128"}},
          {"DeviceIoControl", {device, "2621449224", request + '\0'}},
          {"CloseHandle", {device}}};
}

std::vector<Step> Concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(PortArbitrationTest, AcquireOnTheDriverPathInOrder) {
  UseDriver(true);
  driver_->SetOwner("NOT");
  ASSERT_EQ(PortAcquire(2), 1);
  // The query, the decision and the announcement all happen under one arbitration lock. If the
  // lock were dropped after the query, a second caller could be granted the port on the same
  // "NOT".
  const std::vector<Step> texts_and_calls = Concat({{{"LockArbitration"}, Text("VARNOD")},
                                                    Exchange("AA"),
                                                    {Text("NOT"), Text(Count(0))},
                                                    Exchange("SCAN"),
                                                    {Text(kTrue), {"UnlockArbitration"}}});
  EXPECT_TRUE(CallsInOrder(texts_and_calls));
}

// The release decides on the owner the driver reports, not on the one the shared record had.
TEST_F(PortArbitrationTest, ReleaseRefreshesTheOwnerFromTheDriverFirst) {
  const struct {
    const char* name;
    uint8_t local;
    const char* driver;
    uint32_t code;
    int32_t result;
    uint8_t owner_after;
  } cases[] = {
      {"held by the releasing client, says the driver", OWNER_NONE, "SCAN", 32, 1, OWNER_MONITOR},
      {"released elsewhere, says the driver", OWNER_SCAN, "NOT", 32, 0, OWNER_NONE},
      {"USEPT, says the driver", OWNER_SCAN, "USEPT", 5, 1, OWNER_MONITOR},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    UseDriver(true);
    S().m_portex = c.local;
    S().m_alertwnd = kWindow;
    driver_->SetOwner(c.driver);
    EXPECT_EQ(PortRelease(c.code), c.result) << c.name;
    EXPECT_EQ(S().m_portex, c.owner_after) << c.name;
    // The logged owner is the one from the record, so the text has to be written before the driver
    // is asked.
    const std::string entry = "[Device Monitor] PortRelease Port x = " + std::to_string(c.code) +
                              " m_portex = " + std::to_string(c.local) + "\n";
    std::vector<Step> steps = Concat({{{"LockArbitration"}, Text(entry)}, Exchange("AA")});
    // A refused release sends the query and nothing more. The successful rows have no prints
    // counted, so what they announce is "NOT" and not "USEPT".
    if (c.result == 1) steps = Concat({steps, Exchange("NOT")});
    steps.push_back({"UnlockArbitration"});
    EXPECT_TRUE(CallsInOrder(steps)) << c.name;
  }
}

// The platform makes ready what the driver's exchanges need before the lock is taken (on Linux
// the connection to the device host), and only for the calls that make them: a call without
// the driver, and the calls that never talk to it, leave it out.
TEST_F(PortArbitrationTest, DeviceRequestsArePreparedBeforeTheLockOnlyOnTheDriverPath) {
  for (bool on : {false, true}) {
    tmx::testhost::Reset();
    UseDriver(on);
    const std::string where = on ? "driver" : "no driver";
    PortAcquire(32);
    PortTest();
    PortRelease(32);
    // Each call: prepared, locked, then its exchanges (two for the acquire and the release).
    const auto call = [on](int exchanges) {
      if (!on) return std::vector<Step>{{"LockArbitration"}};
      std::vector<Step> steps = {{"PrepareDeviceRequests"}, {"LockArbitration"}};
      steps.insert(steps.end(), exchanges, Step("CreateFileA"));
      return steps;
    };
    EXPECT_TRUE(CallsInOrder(Concat({call(2), call(1), call(2)}))) << where;

    const size_t prepared = tmx::testhost::CountCalls("PrepareDeviceRequests");
    registerAlet(kWindow);
    uint8_t owner = OWNER_SCAN;
    int32_t result = 0;
    PortAcquire16(&owner, &result);
    PortRelease16(&owner, &result);
    unregisterAlet(kWindow);
    EXPECT_EQ(tmx::testhost::CountCalls("PrepareDeviceRequests"), prepared) << where;
  }
}

TEST_F(PortArbitrationTest, PortTestWithoutTheDriverFollowsGrants) {
  UseDriver(false);
  EXPECT_EQ(PortTest(), 1);
  ASSERT_EQ(PortAcquire(32), 1);
  EXPECT_EQ(PortTest(), 0);
  EXPECT_EQ(PortAcquire(33), 0);
  EXPECT_EQ(PortRelease(33), 0);
  EXPECT_EQ(PortTest(), 0) << "refused calls leave it";
  ASSERT_EQ(PortRelease(32), 1);
  EXPECT_EQ(PortTest(), 1);
}

// For the replies that settle the answer, m_portfree is set to the opposite value, so the result
// must come from the driver. A name that is not recognised, such as "OTHER", falls back to
// m_portfree and is therefore tried with both values.
TEST_F(PortArbitrationTest, PortTestFromTheDriversReply) {
  UseDriver(true);
  const struct {
    const char* reply;
    int32_t portfree;
    int32_t result;
  } cases[] = {
      {"NOT", 0, 1},   {"PRINT", 1, 0}, {"SCAN", 1, 0},  {"USEPT", 1, 0}, {"WIA", 1, 0},
      {"FAXTO", 1, 0}, {"FAXSM", 1, 0}, {"SMART", 1, 0}, {"RCP", 1, 0},   {"INST", 1, 0},
      {"", 1, 1},      {"", 0, 0},      {"OTHER", 1, 1}, {"OTHER", 0, 0},
  };
  for (const auto& c : cases) {
    driver_->SetOwner(c.reply);
    S().m_portfree = c.portfree;
    EXPECT_EQ(PortTest(), c.result) << '"' << c.reply << '"';
  }
  driver_->FailRequests(tmx::ERROR_GEN_FAILURE);
  for (int32_t portfree : {0, 1}) {
    S().m_portfree = portfree;
    EXPECT_EQ(PortTest(), portfree) << "a failed exchange";
  }
  // Nothing was reset since the start of the test, so this covers every PortTest call above, the
  // failed exchanges included.
  EXPECT_TRUE(tmx::testhost::DebugTexts().empty());
}

}  // namespace
