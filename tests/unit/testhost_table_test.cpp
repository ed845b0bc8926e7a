// The test host's table runs, behind each slot, the call of the slot's name, and records it under
// that name: calls of one type (a handle in, BOOL out, say) cannot stand in each other's slots.
#include <functional>
#include <string>

#include "fixture.h"
#include "platform/platform.h"

namespace {

using tmx::Sys;

TEST_F(HostTest, EachSlotRunsTheCallOfItsName) {
  tmx::HANDLE const h = reinterpret_cast<tmx::HANDLE>(uintptr_t{0x1234});
  tmx::COMMTIMEOUTS timeouts{};
  struct Row {
    const char* name;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"CloseHandle", [&] { Sys().CloseHandle(h); }},
      {"CancelIo", [&] { Sys().CancelIo(h); }},
      {"ResetEvent", [&] { Sys().ResetEvent(h); }},
      {"GetCommTimeouts", [&] { Sys().GetCommTimeouts(h, &timeouts); }},
      {"SetCommTimeouts", [&] { Sys().SetCommTimeouts(h, &timeouts); }},
      {"LockArbitration",
       [] {
         if (Sys().LockArbitration() != 0) Sys().UnlockArbitration();
       }},
      {"TryLockMark",
       [] {
         if (Sys().TryLockMark(0) != 0) Sys().UnlockMark(0);
       }},
      {"CreateDirectoryA", [&] { Sys().CreateDirectoryA("C:\\new", nullptr); }},
  };
  for (const Row& row : rows) {
    tmx::testhost::Reset();
    row.call();
    const auto calls = tmx::testhost::Calls();
    ASSERT_FALSE(calls.empty()) << row.name;
    EXPECT_EQ(calls.front().name, row.name);
  }
}

}  // namespace
