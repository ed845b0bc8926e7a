// Arbitration calls in a process whose arbitration lock cannot be had: each refuses and leaves
// the shared record as it was, instead of arbitrating without the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "arbitration/poll_idle.h"
#include "fixture.h"
#include "tulmex/tulmex.h"

namespace {

using Texts = std::vector<std::string>;
const auto kWindow = reinterpret_cast<TulmexWindow>(uintptr_t{0x10a2c});

const char kAcquire16Call[] = "[Device Monitor] PortAcquire16 call\n";
const char kAcquire16False[] = "[Device Monitor] PortAcquire16 False\n";
const char kRelease16False[] = "[Device Monitor] PortRelease16 False\n";

class ArbitrationRefusalTest : public HostTest {
 protected:
  // The lock cannot be had from the `nth` LockArbitration on.
  static void LockFails(int nth = 1) {
    tmx::testhost::FailCall("LockArbitration", nth, 0, /*from_on=*/true);
  }
};

TEST_F(ArbitrationRefusalTest, EveryCallRefusesWithoutTheLock) {
  const struct {
    const char* name;
    uint8_t owner;  // m_portex before
    bool window;    // kWindow registered before
    std::function<int32_t()> call;
    int32_t result;  // what the call returns (or stores through its pointer)
    Texts texts;
  } cases[] = {
      {"PortAcquire", 0, false, [] { return PortAcquire(32); }, 0, {}},
      {"PortAcquire on the monitor's port", 0xAA, true, [] { return PortAcquire(16); }, 0, {}},
      {"PortRelease by the owner", 32, false, [] { return PortRelease(32); }, 0, {}},
      {"PortTest on a free port", 0, false, [] { return PortTest(); }, 0, {}},
      {"registerAlet",
       0,
       false,
       [] { return static_cast<int32_t>(registerAlet(kWindow)); },
       0,
       {"registerAlet handle = 10a2c\n"}},
      {"unregisterAlet",
       0xAA,
       true,
       [] {
         unregisterAlet(kWindow);
         return 0;
       },
       0,
       {}},
      {"PortAcquire16",
       0,
       false,
       [] {
         const uint8_t code = 32;
         int32_t result = -1;
         PortAcquire16(&code, &result);
         return result;
       },
       0,
       {kAcquire16Call, kAcquire16False}},
      {"PortRelease16 by the owner",
       32,
       false,
       [] {
         const uint8_t code = 32;
         int32_t result = -1;
         PortRelease16(&code, &result);
         return result;
       },
       0,
       {kRelease16False}},
      {"GetInterface", 0xAA, true, [] { return GetInterface(); }, CONN_PARALLEL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmx::testhost::Reset();
    S().m_portex = c.owner;
    S().m_alertwnd = c.window ? kWindow : nullptr;
    S().m_connmode = CONN_PARALLEL;
    LockFails();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(S().m_portex, c.owner) << "the owner is left as it was";
    EXPECT_EQ(S().m_alertwnd, c.window ? kWindow : nullptr);
    EXPECT_EQ(S().m_portfree, 1);
    EXPECT_EQ(S().m_aquirecount, 0);
    EXPECT_EQ(tmx::testhost::DebugTexts(), c.texts);
    // A lock that was not had is not let go.
    EXPECT_EQ(tmx::testhost::CountCalls("UnlockArbitration"), 0u);
  }
}

TEST_F(ArbitrationRefusalTest, TheLockLostAfterAPollCycle) {
  // PortAcquire16 and GetInterface let the lock go while a poll cycle ends; when it cannot be had
  // again, the acquire is refused and GetInterface gives back only the owner it put in place.
  const struct {
    const char* name;
    bool acquire16;
    uint8_t during;  // what another process leaves in m_portex during the wait (0: nothing)
    uint8_t after;
    int32_t result;
  } cases[] = {
      {"PortAcquire16", true, 0, 0, 0},
      {"PortAcquire16, another client took the port meanwhile", true, 32, 32, 0},
      {"GetInterface", false, 0, 0xAA, CONN_PARALLEL},
      {"GetInterface, a client took the port meanwhile", false, 32, 32, CONN_PARALLEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmx::testhost::Reset();
    S().m_portex = 0xAA;
    S().m_alertwnd = kWindow;
    S().m_connmode = CONN_PARALLEL;
    S().m_pollbusy = 1;
    tmx::testhost::OnSleep([&](tmx::DWORD) {
      if (c.during != 0) S().m_portex = c.during;
      S().m_pollbusy = 0;
    });
    // The polling thread's pass runs: it holds the pass mark until the call has returned.
    std::atomic<bool> taken{false}, returned{false};
    std::thread pass([&] {
      EXPECT_TRUE(tmx::Sys().TryLockMark(tmx::kPassMark));
      taken = true;
      while (!returned.load()) std::this_thread::yield();
      tmx::Sys().UnlockMark(tmx::kPassMark);
    });
    while (!taken.load()) std::this_thread::yield();
    LockFails(2);
    int32_t result = -1;
    if (c.acquire16) {
      const uint8_t code = 32;
      PortAcquire16(&code, &result);
    } else {
      result = GetInterface();
    }
    returned = true;
    pass.join();
    tmx::testhost::OnSleep(nullptr);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(S().m_portex, c.after);
    // Let go once before the wait, and not again.
    EXPECT_EQ(tmx::testhost::CountCalls("UnlockArbitration"), 1u);
    if (c.acquire16) {
      EXPECT_EQ(tmx::testhost::DebugTexts(), (Texts{kAcquire16Call, kAcquire16False}));
    }
  }
}

TEST_F(ArbitrationRefusalTest, TheNextCallWithTheLockIsServed) {
  LockFails();
  EXPECT_EQ(PortAcquire(32), 0);
  tmx::testhost::FailCall("LockArbitration", 1000000, 0);  // disarmed
  EXPECT_EQ(PortAcquire(32), 1);
  EXPECT_EQ(S().m_portex, 32);
  EXPECT_EQ(PortRelease(32), 1);
}

}  // namespace
