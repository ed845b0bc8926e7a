// The holders' board: which process the arbitration calls name as holding the port, across
// grants and releases of both families, and that a board that cannot be had changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arbitration/port_holders.h"
#include "fixture.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::PortHolder;
using tmx::PortHolderBoard;

// A process the test host plays: its id and start time.
struct Who {
  uint32_t pid;
  uint64_t start;
};
constexpr Who kA{100, 1}, kB{200, 2}, kC{300, 3};

// A noted holder as the test compares it.
struct Noted {
  uint32_t pid;
  uint8_t owner;
  uint8_t family;
  uint16_t acquires;
  bool operator==(const Noted& o) const {
    return pid == o.pid && owner == o.owner && family == o.family && acquires == o.acquires;
  }
};

void PrintTo(const Noted& n, std::ostream* out) {
  *out << "{pid " << n.pid << ", owner " << int{n.owner} << ", family " << int{n.family} << ", x"
       << n.acquires << "}";
}

const PortHolderBoard& Board() {
  return *static_cast<const PortHolderBoard*>(tmx::testhost::HolderBoard());
}

std::vector<Noted> NotedHolders() {
  std::vector<Noted> noted;
  for (const PortHolder& h : Board().holders)
    if (h.pid != 0) noted.push_back({h.pid, h.owner, h.family, h.acquires});
  return noted;
}

enum Call { kAcquire, kRelease, kAcquire16, kRelease16, kInterface };

struct Step {
  Who who;
  Call call;
  uint8_t code;
  int32_t result;
};

int32_t Perform(const Step& s) {
  tmx::testhost::SetProcessIdentity(s.who.pid, s.who.start, "client");
  int32_t result = 0;
  switch (s.call) {
    case kAcquire:
      return PortAcquire(s.code);
    case kRelease:
      return PortRelease(s.code);
    case kAcquire16:
      PortAcquire16(&s.code, &result);
      return result;
    case kRelease16:
      PortRelease16(&s.code, &result);
      return result;
    case kInterface:
      return GetInterface();
  }
  return -1;
}

constexpr uint8_t kFull = tmx::kHolderFull, kLight = tmx::kHolderLightWeight;

class PortHoldersTest : public HostTest {
 protected:
  // XP: no contention driver, the shared record alone decides.
  void SetUp() override {
    HostTest::SetUp();
    tmx::testhost::SetVersion(2, 5, 1);
  }
};

TEST_F(PortHoldersTest, TheBoardNamesWhoeverHoldsThePort) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<Noted> after;
  } cases[] = {
      {"a scan holder", {{kA, kAcquire, 2, 1}}, {{kA.pid, 32, kFull, 1}}},
      {"released in its name", {{kA, kAcquire, 2, 1}, {kB, kRelease, 32, 1}}, {}},
      {"a holder granted twice is noted once",
       {{kA, kAcquire, 32, 1}, {kA, kAcquire, 2, 1}},
       {{kA.pid, 32, kFull, 2}}},
      {"a refused contender is not noted",
       {{kA, kAcquire, 32, 1}, {kB, kAcquire, 33, 0}, {kB, kRelease, 33, 0}},
       {{kA.pid, 32, kFull, 1}}},
      {"print holders side by side",
       {{kA, kAcquire, 1, 1}, {kB, kAcquire, 16, 1}, {kA, kAcquire, 16, 1}},
       {{kA.pid, 16, kFull, 2}, {kB.pid, 16, kFull, 1}}},
      {"a print release gives back the caller's own acquire",
       {{kA, kAcquire, 16, 1}, {kB, kAcquire, 16, 1}, {kB, kRelease, 16, 1}},
       {{kA.pid, 16, kFull, 1}}},
      {"a print release in another's name gives back the first noted",
       {{kA, kAcquire, 16, 1}, {kB, kAcquire, 16, 1}, {kC, kRelease, 16, 1}},
       {{kB.pid, 16, kFull, 1}}},
      {"the last print release frees the board",
       {{kA, kAcquire, 16, 1}, {kB, kAcquire, 16, 1}, {kC, kRelease, 16, 1}, {kC, kRelease, 1, 1}},
       {}},
      {"a light-weight holder", {{kA, kAcquire16, 81, 1}}, {{kA.pid, 81, kLight, 1}}},
      {"a light-weight release", {{kA, kAcquire16, 81, 1}, {kB, kRelease16, 81, 1}}, {}},
      // GetInterface frees a client's code without a release: the next grant on the free port
      // must not keep naming the earlier holder.
      {"a note left by a holder whose code was freed is dropped at the next grant",
       {{kA, kAcquire, 32, 1}, {kB, kInterface, 0, 0}, {kB, kAcquire, 32, 1}},
       {{kB.pid, 32, kFull, 1}}},
      {"a grant of a code that leaves the port free names nobody",
       {{kA, kAcquire, 0, 1}, {kB, kAcquire16, 0xAA, 1}},
       {}},
      {"another process of the same id is another holder",
       {{kA, kAcquire, 32, 1}, {{kA.pid, 99}, kAcquire, 32, 1}},
       {{kA.pid, 32, kFull, 1}, {kA.pid, 32, kFull, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmx::testhost::Reset();
    tmx::testhost::SetVersion(2, 5, 1);
    for (const Step& s : c.steps) ASSERT_EQ(Perform(s), s.result) << "code " << int{s.code};
    EXPECT_EQ(NotedHolders(), c.after);
  }
}

TEST_F(PortHoldersTest, AHolderIsNotedWithItsStartTimeNameAndFirstGrant) {
  tmx::testhost::SetProcessIdentity(4711, 123456789, "scanapp");
  tmx::Sys().Sleep(1500);
  ASSERT_EQ(PortAcquire(2), 1);
  tmx::Sys().Sleep(2000);
  ASSERT_EQ(PortAcquire(2), 1);
  const PortHolder& h = Board().holders[0];
  EXPECT_EQ(h.pid, 4711u);
  EXPECT_EQ(h.start_time, 123456789u);
  EXPECT_STREQ(h.name, "scanapp");
  // The virtual clock's 0 is 2000-01-01 UTC; the first grant came 1.5 s later.
  EXPECT_EQ(h.since, 125911584000000000ULL + 1500ULL * 10000);
  EXPECT_EQ(Board().layout, tmx::kPortHolderLayout);
}

// Every call with and without a board: the same results, the same owner and count, the same
// last-error code.
TEST_F(PortHoldersTest, WithoutABoardNothingElseChanges) {
  const std::vector<Step> steps = {
      {kA, kAcquire, 16, 1},   {kB, kAcquire, 16, 1}, {kC, kAcquire, 32, 0},
      {kA, kRelease, 16, 1},   {kB, kRelease, 16, 1}, {kC, kAcquire16, 81, 1},
      {kC, kRelease16, 81, 1}, {kA, kAcquire, 2, 1},  {kB, kRelease, 2, 1}};
  for (const tmx::DWORD error : {tmx::ERROR_CALL_NOT_IMPLEMENTED, tmx::ERROR_GEN_FAILURE}) {
    std::vector<std::string> seen[2];
    for (int without = 0; without < 2; ++without) {
      tmx::testhost::Reset();
      tmx::testhost::SetVersion(2, 5, 1);
      if (without != 0) tmx::testhost::FailCall("PortHolderBoard", 1, error, /*from_on=*/true);
      for (const Step& s : steps) {
        tmx::Sys().SetLastError(1234);
        const int32_t result = Perform(s);
        seen[without].push_back(std::to_string(result) + " " + std::to_string(S().m_portex) + " " +
                                std::to_string(S().m_aquirecount) + " " +
                                std::to_string(tmx::Sys().GetLastError()));
      }
      if (without != 0) {
        EXPECT_GT(tmx::testhost::CountCalls("PortHolderBoard"), 0u);
        EXPECT_TRUE(NotedHolders().empty());
      }
    }
    EXPECT_EQ(seen[0], seen[1]) << error;
  }
}

// The board is asked for at the first note and kept: later grants and releases find it without
// the platform, a board that could not be had is asked for again, and one that another layout
// took over is claimed again.
TEST_F(PortHoldersTest, TheBoardIsAskedForUntilHadAndThenKept) {
  for (int pair = 0; pair < 3; ++pair) {
    ASSERT_EQ(PortAcquire(32), 1);
    ASSERT_EQ(PortRelease(32), 1);
  }
  EXPECT_EQ(tmx::testhost::CountCalls("PortHolderBoard"), 1u);

  tmx::testhost::Reset();
  tmx::testhost::SetVersion(2, 5, 1);
  tmx::testhost::FailCall("PortHolderBoard", 1, tmx::ERROR_GEN_FAILURE);
  ASSERT_EQ(PortAcquire(32), 1);
  EXPECT_TRUE(NotedHolders().empty());
  ASSERT_EQ(PortAcquire(32), 1);
  EXPECT_EQ(NotedHolders(), (std::vector<Noted>{{4242, 32, kFull, 1}}));
  EXPECT_EQ(tmx::testhost::CountCalls("PortHolderBoard"), 2u);

  auto& board = *static_cast<PortHolderBoard*>(const_cast<void*>(tmx::testhost::HolderBoard()));
  board.layout = tmx::kPortHolderLayout + 1;
  ASSERT_EQ(PortAcquire(32), 1);
  EXPECT_EQ(board.layout, tmx::kPortHolderLayout);
  EXPECT_EQ(NotedHolders(), (std::vector<Noted>{{4242, 32, kFull, 1}}));
}

}  // namespace
