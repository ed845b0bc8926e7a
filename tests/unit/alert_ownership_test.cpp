/*
 * Checks how ownership of the port moves between the registered alert window, the light-weight
 * clients and GetInterface. Each test sets up the shared record S() directly or through earlier
 * calls, then compares the owner code in m_portex, the results and the host's recorded texts or
 * calls. The record and that log outlive a single call, so the table tests reset the host for each
 * row before setting its state. The hand-shake tests add a second thread that holds the pass mark
 * and raises m_pollbusy, which separates a live poll cycle from a flag left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arbitration/poll_idle.h"
#include "call_sequence.h"
#include "fixture.h"
#include "tulmex/tulmex.h"

namespace {

using Texts = std::vector<std::string>;

// The registration text prints the handle in hex without a prefix, so this value and the "10a2c"
// in the expected texts must change together.
const auto kWindow = reinterpret_cast<TulmexWindow>(uintptr_t{0x10a2c});
const auto kOther = reinterpret_cast<TulmexWindow>(uintptr_t{0x20b3d});

// Each value selects one call in the switch of Transitions; the Null and Other forms differ only
// in the window handle passed.
enum class Op {
  kRegister,
  kRegisterNull,
  kUnregister,
  kUnregisterOther,
  kAcquire16,
  kRelease16,
  kGetInterface
};

// One row: the record before, a single call, and what must hold after it. Rows are filled by
// position, so the order of the fields matters.
struct Transition {
  const char* name;
  // Written straight into m_portex, so a row can start from a state without making the calls that
  // lead there, such as 0xAA with no window.
  uint8_t from;
  bool window;  // an alert window is registered before the operation
  Op op;
  uint8_t code;  // the owner code of the light-weight calls
  uint8_t to;
  int32_t result;  // the returned owner, the result integer, or the connection mode
  // Compared as a whole list, so an empty one asserts that the call writes nothing.
  Texts texts;
};

// An acquire writes this text first and then its verdict, while a release writes only the verdict.
// The newline is part of the comparison.
const char kCall[] = "[Device Monitor] PortAcquire16 call\n";
const char kAcqTrue[] = "[Device Monitor] PortAcquire16 True\n";
const char kAcqFalse[] = "[Device Monitor] PortAcquire16 False\n";
const char kRelTrue[] = "[Device Monitor] PortRelease16 True\n";
const char kRelFalse[] = "[Device Monitor] PortRelease16 False\n";

class AlertOwnershipTest : public HostTest {};

// A release is granted only to the code in m_portex, and the window then decides who is next: from
// 32, code 32 gives 0xAA with a window and 0 without, while code 16 leaves 32 and yields 0. A
// registration returns the owner it found and replaces only a free port, so 32 stays 32.
TEST_F(AlertOwnershipTest, Transitions) {
  const Transition cases[] = {
      {"register on a free port",
       0,
       false,
       Op::kRegister,
       0,
       0xAA,
       0,
       {"registerAlet handle = 10a2c\n"}},
      {"register while scan holds",
       32,
       false,
       Op::kRegister,
       0,
       32,
       32,
       {"registerAlet handle = 10a2c\n"}},
      {"register again",
       0xAA,
       true,
       Op::kRegister,
       0,
       0xAA,
       170,
       {"registerAlet handle = 10a2c\n"}},
      {"register a null window",
       0,
       false,
       Op::kRegisterNull,
       0,
       0xAA,
       0,
       {"registerAlet handle = 0\n"}},
      {"unregister the window", 0xAA, true, Op::kUnregister, 0, 0, 0, {}},
      {"unregister another window", 0xAA, true, Op::kUnregisterOther, 0, 0, 0, {}},
      {"unregister while a client holds", 32, true, Op::kUnregister, 0, 32, 0, {}},
      {"acquire16 on the monitor's port", 0xAA, true, Op::kAcquire16, 32, 32, 1, {kCall, kAcqTrue}},
      {"acquire16 on a free port", 0, false, Op::kAcquire16, 1, 1, 1, {kCall, kAcqTrue}},
      {"acquire16 again by the holder", 2, false, Op::kAcquire16, 2, 2, 1, {kCall, kAcqTrue}},
      {"acquire16 of a held port", 32, false, Op::kAcquire16, 16, 32, 0, {kCall, kAcqFalse}},
      {"acquire16 while GetInterface waits",
       0x11,
       true,
       Op::kAcquire16,
       32,
       0x11,
       0,
       {kCall, kAcqFalse}},
      {"acquire16 by 0x11 itself", 0x11, true, Op::kAcquire16, 0x11, 0x11, 1, {kCall, kAcqTrue}},
      {"release16 with a window", 32, true, Op::kRelease16, 32, 0xAA, 1, {kRelTrue}},
      {"release16 without a window", 32, false, Op::kRelease16, 32, 0, 1, {kRelTrue}},
      {"release16 by a non-holder", 32, true, Op::kRelease16, 16, 32, 0, {kRelFalse}},
      {"release16 of a free port by 0", 0, true, Op::kRelease16, 0, 0xAA, 1, {kRelTrue}},
      {"GetInterface on the monitor's port", 0xAA, true, Op::kGetInterface, 0, 0xAA, 2, {}},
      {"GetInterface after a null window", 0xAA, false, Op::kGetInterface, 0, 0, 2, {}},
      {"GetInterface left 0x11", 0x11, true, Op::kGetInterface, 0, 0xAA, 2, {}},
      {"GetInterface while scan holds", 32, true, Op::kGetInterface, 0, 0, 2, {}},
      {"GetInterface on a free port", 0, true, Op::kGetInterface, 0, 0, 2, {}},
  };
  for (const Transition& c : cases) {
    // Must come before the writes to S(), because it also puts the record back to its initial
    // state.
    tmx::testhost::Reset();
    S().m_portex = c.from;
    S().m_alertwnd = c.window ? kWindow : nullptr;
    // A fresh record makes GetInterface return CONN_NONE, so a stored mode is needed to recognise
    // the 2 expected in its rows.
    S().m_connmode = CONN_PARALLEL;
    // No row expects -99, so a call that stores no result fails the comparison.
    int32_t result = -99;
    switch (c.op) {
      case Op::kRegister:
        result = registerAlet(kWindow);
        break;
      case Op::kRegisterNull:
        result = registerAlet(nullptr);
        break;
      case Op::kUnregister:
        unregisterAlet(kWindow);
        // Only fills in the row's expected 0; the effect of unregistering is checked through
        // m_portex.
        result = 0;
        break;
      case Op::kUnregisterOther:
        unregisterAlet(kOther);
        result = 0;
        break;
      case Op::kAcquire16:
        PortAcquire16(&c.code, &result);
        break;
      case Op::kRelease16:
        PortRelease16(&c.code, &result);
        break;
      case Op::kGetInterface:
        result = GetInterface();
        break;
    }
    EXPECT_EQ(S().m_portex, c.to) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(tmx::testhost::DebugTexts(), c.texts) << c.name;
    EXPECT_TRUE(tmx::testhost::Sleeps().empty()) << c.name << ": no poll cycle runs, nothing waits";
  }
}

TEST_F(AlertOwnershipTest, RegistrationItself) {
  registerAlet(kWindow);
  EXPECT_EQ(GetRegisterAlet(), kWindow);
  registerAlet(kOther);  // replaces the earlier one
  EXPECT_EQ(GetRegisterAlet(), kOther);
  // The handle must match for the window to be cleared, but the monitor's port is given up even on
  // a mismatch: Transitions has 0xAA going to 0 for it.
  unregisterAlet(kWindow);  // not the registered one: stays
  EXPECT_EQ(GetRegisterAlet(), kOther);
  unregisterAlet(kOther);
  EXPECT_EQ(GetRegisterAlet(), nullptr);
  // A null handle looks like no registration to GetRegisterAlet, yet it still takes the free port
  // for the monitor.
  registerAlet(nullptr);
  EXPECT_EQ(GetRegisterAlet(), nullptr);
  EXPECT_EQ(S().m_portex, OWNER_MONITOR);
}

// The release looks at the window registered at that moment, not at the one present when the
// client acquired. With the window gone in between, the port goes to OWNER_NONE and not back to
// the monitor.
TEST_F(AlertOwnershipTest, ReleaseAfterUnregisterLeavesTheClientsPortFree) {
  registerAlet(kWindow);
  const uint8_t scan = OWNER_SCAN;
  int32_t result = 0;
  PortAcquire16(&scan, &result);
  ASSERT_EQ(result, 1);
  unregisterAlet(kWindow);
  EXPECT_EQ(S().m_portex, OWNER_SCAN);
  PortRelease16(&scan, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(S().m_portex, OWNER_NONE);
}

// The caller's code is stored unchanged, and m_aquirecount and m_portfree keep their initial 0 and
// 1 although the port is now held.
TEST_F(AlertOwnershipTest, LightWeightOwnerIsNotAliased) {
  const uint8_t one = 1;
  int32_t result = 0;
  PortAcquire16(&one, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(S().m_portex, 1);
  EXPECT_EQ(S().m_aquirecount, 0);
  EXPECT_EQ(S().m_portfree, 1);
}

TEST_F(AlertOwnershipTest, NullPointersAreRefused) {
  const uint8_t scan = OWNER_SCAN;
  int32_t result = 7;
  // From this owner a valid acquire would be granted, so the null pointer is the only reason for
  // the refusals.
  S().m_portex = OWNER_MONITOR;
  PortAcquire16(nullptr, &result);
  EXPECT_EQ(result, 0);
  PortAcquire16(&scan, nullptr);
  PortAcquire16(nullptr, nullptr);
  EXPECT_EQ(S().m_portex, OWNER_MONITOR) << "a refused call takes nothing";

  // The holder's own release would normally succeed, so here too only the null pointer can cause
  // the refusal.
  S().m_portex = OWNER_SCAN;
  result = 7;
  PortRelease16(nullptr, &result);
  EXPECT_EQ(result, 0);
  PortRelease16(&scan, nullptr);
  EXPECT_EQ(S().m_portex, OWNER_SCAN);
  // Refused calls still write their texts: three acquires with two each and two releases with one
  // each make eight.
  const Texts expected = {kCall, kAcqFalse, kCall,     kAcqFalse,
                          kCall, kAcqFalse, kRelFalse, kRelFalse};
  EXPECT_EQ(tmx::testhost::DebugTexts(), expected);
}

TEST_F(AlertOwnershipTest, GetInterfaceAfterLoadClassifies) {
  tmx::testhost::SetVersion(2, 5, 1);
  EXPECT_EQ(GetInterface(), CONN_NONE);
  EXPECT_EQ(S().m_osclass, 5);
  // A different version is set so that a second classification would show in m_osclass.
  tmx::testhost::SetVersion(1, 4, 0);
  GetInterface();
  EXPECT_EQ(S().m_osclass, 5) << "a stored class is not refreshed";

  tmx::testhost::Reset();
  // The last argument makes every call from the first one on fail, so a retry cannot succeed
  // either.
  tmx::testhost::FailCall("GetVersionExA", 1, tmx::ERROR_INVALID_PARAMETER, true);
  GetInterface();
  EXPECT_EQ(S().m_osclass, -1);
  GetInterface();
  EXPECT_EQ(tmx::testhost::CountCalls("GetVersionExA"), 2u) << "-1 is stored and kept";
}

// Each light-weight call reads and changes the owner only while it holds the machine's
// arbitration lock, and writes its texts inside it.
TEST_F(AlertOwnershipTest, LightWeightCallsDecideUnderTheArbitrationLock) {
  const uint8_t scan = OWNER_SCAN;
  const struct {
    const char* name;
    uint8_t from;
    // Takes the result pointer so that all rows share one signature; the registration row ignores
    // it.
    std::function<void(int32_t*)> call;
    std::vector<Step> inside;
  } cases[] = {
      {"acquire granted",
       OWNER_MONITOR,
       [&](int32_t* r) { PortAcquire16(&scan, r); },
       {Text(kCall), Text(kAcqTrue)}},
      {"acquire refused",
       OWNER_PRINT,
       [&](int32_t* r) { PortAcquire16(&scan, r); },
       {Text(kCall), Text(kAcqFalse)}},
      {"release granted",
       OWNER_SCAN,
       [&](int32_t* r) { PortRelease16(&scan, r); },
       {Text(kRelTrue)}},
      {"release refused",
       OWNER_PRINT,
       [&](int32_t* r) { PortRelease16(&scan, r); },
       {Text(kRelFalse)}},
      {"registration",
       OWNER_NONE,
       [](int32_t*) { registerAlet(kWindow); },
       {Text("registerAlet handle = 10a2c\n")}},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    S().m_portex = c.from;
    int32_t result = -1;
    c.call(&result);
    // CallsInOrder considers every recorded call with a name used in the steps, so a second lock
    // or a text written outside the pair fails as well.
    std::vector<Step> steps = {{"LockArbitration"}};
    steps.insert(steps.end(), c.inside.begin(), c.inside.end());
    steps.push_back({"UnlockArbitration"});
    EXPECT_TRUE(CallsInOrder(steps)) << c.name;
  }
}

TEST_F(AlertOwnershipTest, LightWeightCallsRefuseWithoutTheLock) {
  const uint8_t scan = OWNER_SCAN;
  int32_t result = -1;
  // The holder releases its own port, which would be granted if the lock could be had.
  S().m_portex = OWNER_SCAN;
  tmx::testhost::FailCall("LockArbitration", 1, tmx::ERROR_ACCESS_DENIED);
  PortRelease16(&scan, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(S().m_portex, OWNER_SCAN);
  EXPECT_TRUE(CallsInOrder({{"LockArbitration"}, Text(kRelFalse)}))
      << "a lock not had is not let go";

  S().m_portex = OWNER_MONITOR;
  // The count starts anew when the failure is armed, so 1 means the next lock call although one is
  // already recorded.
  tmx::testhost::FailCall("LockArbitration", 1, tmx::ERROR_ACCESS_DENIED);
  // Skips the calls recorded for the release above, which would otherwise be matched against the
  // acquire's steps.
  const size_t from = tmx::testhost::Calls().size();
  PortAcquire16(&scan, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(S().m_portex, OWNER_MONITOR);
  EXPECT_TRUE(CallsInOrder({{"LockArbitration"}, Text(kCall), Text(kAcqFalse)}, from));
}

// The hand-shake with a poll cycle: a second thread plays the polling thread in the middle of a
// cycle (m_pollbusy 1). The call must have replaced 0xAA before it waits, wait in 10 ms steps,
// and return only after the cycle ends.
class PollHandshakeTest : public HostTest {
 protected:
  // Runs `call` while a cycle is busy; the cycle ends after the call's third sleep, and may
  // change the owner just before it ends (-1: leaves it).
  void RunDuringCycle(const std::function<void()>& call, int owner_at_end = -1) {
    // Counted on the calling thread and read by the cycle thread, hence atomic.
    std::atomic<int> sleeps{0};
    std::atomic<bool> returned{false}, busy{false};
    tmx::testhost::OnSleep([&](tmx::DWORD ms) {
      EXPECT_EQ(ms, 10u);
      EXPECT_FALSE(returned.load());
      ++sleeps;
    });
    std::thread cycle([&] {
      // A live pass holds the pass mark for as long as its flag is up.
      ASSERT_TRUE(tmx::Sys().TryLockMark(tmx::kPassMark));
      // Raised only after the mark is held; a raised flag with a free mark counts as stale and
      // would be cleared without any wait.
      S().m_pollbusy = 1;
      busy = true;
      while (sleeps.load() < 3) std::this_thread::yield();
      // While the call waits, the monitor's code is already gone, so no new cycle would start.
      portex_during_wait_ = S().m_portex;
      // Set before the flag drops, because the waiting call may go on and read the owner as soon
      // as m_pollbusy is 0.
      if (owner_at_end >= 0) S().m_portex = static_cast<uint8_t>(owner_at_end);
      S().m_pollbusy = 0;
      tmx::Sys().UnlockMark(tmx::kPassMark);
    });
    while (!busy.load()) std::this_thread::yield();
    call();
    returned = true;
    // The join also makes portex_during_wait_, a plain field written by the other thread, ready to
    // read.
    cycle.join();
    // The handler refers to locals of this function, so it must be removed before they go out of
    // scope.
    tmx::testhost::OnSleep(nullptr);
    // At least three, not exactly: the call may sleep again before the cycle thread notices the
    // third sleep.
    EXPECT_GE(sleeps.load(), 3);
    EXPECT_EQ(S().m_pollbusy, 0);
  }
  uint8_t portex_during_wait_ = 0xFF;
};

TEST_F(PollHandshakeTest, PortAcquire16WaitsForTheCycle) {
  registerAlet(kWindow);
  const uint8_t scan = OWNER_SCAN;
  int32_t result = -1;
  RunDuringCycle([&] { PortAcquire16(&scan, &result); });
  EXPECT_EQ(portex_during_wait_, OWNER_NONE);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(S().m_portex, OWNER_SCAN);
}

// The acquire gives up 0xAA, waits, and then looks at the owner again. Finding OWNER_PRINT there,
// it refuses and leaves that owner in place.
TEST_F(PollHandshakeTest, PortAcquire16RefusedWhenTheOwnerChangedDuringTheWait) {
  registerAlet(kWindow);
  const uint8_t scan = OWNER_SCAN;
  int32_t result = -1;
  RunDuringCycle([&] { PortAcquire16(&scan, &result); }, OWNER_PRINT);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(S().m_portex, OWNER_PRINT);
  // The registration and the start of the acquire have written texts already, so only the last one
  // is the verdict.
  EXPECT_EQ(tmx::testhost::DebugTexts().back(), kAcqFalse);
}

TEST_F(PollHandshakeTest, UnregisterWaitsForTheCycle) {
  registerAlet(kWindow);
  RunDuringCycle([&] { unregisterAlet(kWindow); });
  EXPECT_EQ(portex_during_wait_, OWNER_NONE);
  EXPECT_EQ(S().m_portex, OWNER_NONE);
  EXPECT_EQ(GetRegisterAlet(), nullptr);
}

// While waiting, GetInterface leaves its own code and not OWNER_NONE, so a light-weight acquire by
// another code is refused meanwhile. Afterwards the registered window gets the port back.
TEST_F(PollHandshakeTest, GetInterfaceWaitsForTheCycle) {
  registerAlet(kWindow);
  S().m_connmode = CONN_PARALLEL;
  int32_t mode = -1;
  RunDuringCycle([&] { mode = GetInterface(); });
  EXPECT_EQ(portex_during_wait_, OWNER_IFQUERY);
  EXPECT_EQ(mode, CONN_PARALLEL);
  EXPECT_EQ(S().m_portex, OWNER_MONITOR);
}

// Unlike the acquire, GetInterface does not keep an owner that appeared during the wait; it ends
// with a free port, as in the Transitions row that starts from 32.
TEST_F(PollHandshakeTest, GetInterfaceFreesThePortWhenTheOwnerChangedDuringTheWait) {
  registerAlet(kWindow);
  RunDuringCycle([&] { GetInterface(); }, OWNER_SCAN);
  EXPECT_EQ(S().m_portex, OWNER_NONE);
}

// A flag left at 1 by a polling thread whose process was killed in mid-cycle: nobody holds the
// pass mark. Every call that waits for the cycle clears it and goes on, without sleeping.
TEST_F(HostTest, StalePollBusyIsNotWaitedFor) {
  const uint8_t scan = OWNER_SCAN;
  int32_t result = -1;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"PortAcquire16", [&] { PortAcquire16(&scan, &result); }},
      {"unregisterAlet", [] { unregisterAlet(kWindow); }},
      {"GetInterface", [] { GetInterface(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    tmx::testhost::Reset();
    // Makes the monitor the owner, the state from which these calls wait for a cycle.
    registerAlet(kWindow);
    S().m_pollbusy = 1;
    // Bounds the wait, should the flag be taken for a live cycle's.
    tmx::testhost::OnSleep([&](tmx::DWORD) {
      // Past 20 sleeps the flag is dropped, so a wrong wait ends in a failed check and not in a
      // hang.
      if (tmx::testhost::Sleeps().size() > 20) S().m_pollbusy = 0;
    });
    call();
    EXPECT_EQ(S().m_pollbusy, 0);
    EXPECT_TRUE(tmx::testhost::Sleeps().empty());
    EXPECT_FALSE(tmx::testhost::MarkHeld(tmx::kPassMark)) << "the mark is given back";
  }
  // Only the first entry writes result, and the later resets do not touch this local, so it can be
  // checked after the loop.
  EXPECT_EQ(result, 1);
}

}  // namespace
