#include "core/os_class.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::testhost::FailCall;
using tmx::testhost::SetVersion;

struct VersionCase {
  uint32_t platform_id, major, minor;
  int32_t os_class, os_release;
};

class OsClassTest : public HostTest {};

TEST_F(OsClassTest, ClassAndReleaseOfEveryVersion) {
  const VersionCase cases[] = {
      {0, 3, 10, 1, 1},  // Win32s
      {7, 6, 0, 1, 1},   // an unknown platform
      {1, 4, 0, 2, 2},   // Windows 95
      {1, 3, 95, 2, 2},  // a 9x system with major 3
      {1, 4, 10, 3, 3},  // Windows 98
      {1, 4, 90, 3, 3},  // Windows Me
      {1, 5, 0, 3, 3},   // 9x with a major above 4
      {2, 3, 51, 4, 4},  // NT 3.51
      {2, 4, 0, 4, 4},   // NT 4.0
      {2, 5, 0, 5, 5},   // 2000
      {2, 5, 1, 5, 6},   // XP
      {2, 5, 2, 5, 6},   // 2003, 64-bit XP
      {2, 6, 0, 5, 7},   // Vista
      {2, 6, 1, 5, 7},   // 7
      {2, 10, 0, 5, 7},
  };
  for (const VersionCase& c : cases) {
    SetVersion(c.platform_id, c.major, c.minor);
    EXPECT_EQ(tmx::GetOsClass(), c.os_class) << c.platform_id << "/" << c.major << "." << c.minor;
    EXPECT_EQ(tmx::GetOsRelease(), c.os_release)
        << c.platform_id << "/" << c.major << "." << c.minor;
    // The same answer again.
    EXPECT_EQ(tmx::GetOsClass(), c.os_class);
  }
}

TEST_F(OsClassTest, ExtendedRecordFirstThenThePlainOne) {
  SetVersion(2, 5, 1, /*extended=*/true);
  EXPECT_EQ(tmx::GetOsRelease(), 6);
  auto calls = tmx::testhost::CallsNamed("GetVersionExA");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], "156");

  tmx::testhost::Reset();
  SetVersion(1, 4, 10, /*extended=*/false);  // a system that knows only the plain record
  EXPECT_EQ(tmx::GetOsClass(), 3);
  calls = tmx::testhost::CallsNamed("GetVersionExA");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0], "156");
  EXPECT_EQ(calls[1].args[0], "148");
}

TEST_F(OsClassTest, BothRecordsRefusedGiveMinusOne) {
  FailCall("GetVersionExA", 1, tmx::ERROR_INVALID_PARAMETER, /*from_on=*/true);
  EXPECT_EQ(tmx::GetOsClass(), -1);
  EXPECT_EQ(tmx::GetOsRelease(), -1);
  EXPECT_EQ(tmx::testhost::CountCalls("GetVersionExA"), 4u);

  // Only the first refused: the plain record answers.
  tmx::testhost::Reset();
  FailCall("GetVersionExA", 1, tmx::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(tmx::GetOsClass(), 5);
}

TEST_F(OsClassTest, Is64BitSupport) {
  using tmx::testhost::Wow64;
  const struct {
    Wow64 wow64;
    int expected;
  } cases[] = {{Wow64::kAbsent, 0}, {Wow64::kNo, 0}, {Wow64::kYes, 1}, {Wow64::kCallFails, 0}};
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    tmx::testhost::SetWow64(c.wow64);
    EXPECT_EQ(Is64BitSupport() != 0, c.expected != 0) << static_cast<int>(c.wow64);
    const auto lookups = tmx::testhost::CallsNamed("GetProcAddress");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].args[1], "IsWow64Process");
    EXPECT_EQ(tmx::testhost::CallsNamed("GetModuleHandleA")[0].args[0], "kernel32");
    // The function is asked about the current process, through its pseudo handle.
    if (c.wow64 != Wow64::kAbsent) {
      EXPECT_EQ(tmx::testhost::CallsNamed("IsWow64Process")[0].args[0],
                std::to_string(reinterpret_cast<uintptr_t>(tmx::INVALID_HANDLE_VALUE)));
    }
  }
  // kernel32 not found: the lookup finds nothing, the answer is 0.
  tmx::testhost::Reset();
  tmx::testhost::SetWow64(Wow64::kYes);
  FailCall("GetModuleHandleA", 1, tmx::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(Is64BitSupport(), 0);
}

// The version and the 64-bit answer cannot change while a process runs: however often the
// library asks, the system is asked once, and again only once the host's answers have changed.
TEST_F(OsClassTest, AnswersAreKeptUntilTheSystemsAnswersChange) {
  using tmx::testhost::CountCalls;
  using tmx::testhost::Wow64;
  SetVersion(2, 5, 1);
  tmx::testhost::SetWow64(Wow64::kYes);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tmx::GetOsClass(), 5);
    EXPECT_EQ(tmx::GetOsRelease(), 6);
    EXPECT_EQ(Is64BitSupport(), 1);
  }
  EXPECT_EQ(CountCalls("GetVersionExA"), 1u);
  for (const char* call :
       {"GetModuleHandleA", "GetProcAddress", "GetCurrentProcess", "IsWow64Process"})
    EXPECT_EQ(CountCalls(call), 1u) << call;

  SetVersion(1, 4, 10);
  EXPECT_EQ(tmx::GetOsRelease(), 3);
  EXPECT_EQ(tmx::GetOsClass(), 3);
  EXPECT_EQ(CountCalls("GetVersionExA"), 2u);
  tmx::testhost::SetWow64(Wow64::kNo);
  EXPECT_EQ(Is64BitSupport(), 0);
  EXPECT_EQ(Is64BitSupport(), 0);
  EXPECT_EQ(CountCalls("IsWow64Process"), 2u);

  // A failure armed once the answers are kept still meets the next use.
  tmx::testhost::SetWow64(Wow64::kYes);
  EXPECT_EQ(Is64BitSupport(), 1);
  EXPECT_EQ(tmx::GetOsClass(), 3);
  FailCall("GetVersionExA", 1, tmx::ERROR_INVALID_PARAMETER, /*from_on=*/true);
  EXPECT_EQ(tmx::GetOsClass(), -1);
  FailCall("GetProcAddress", 1, tmx::ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(Is64BitSupport(), 0);
}

// An answer the system could not give is not kept: the next use asks again and gets it.
TEST_F(OsClassTest, AnAnswerThatFailedIsAskedForAgain) {
  // Only the plain record is known, and its first read fails.
  SetVersion(1, 4, 10, /*extended=*/false);
  FailCall("GetVersionExA", 2, tmx::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(tmx::GetOsRelease(), -1);
  EXPECT_EQ(tmx::GetOsClass(), 3);
  EXPECT_EQ(tmx::GetOsRelease(), 3);
  EXPECT_EQ(tmx::testhost::CountCalls("GetVersionExA"), 4u);

  using tmx::testhost::Wow64;
  const struct {
    const char* call;
    tmx::DWORD error;
  } failures[] = {{"GetModuleHandleA", tmx::ERROR_MOD_NOT_FOUND},
                  {"GetProcAddress", tmx::ERROR_PROC_NOT_FOUND},
                  {"IsWow64Process", tmx::ERROR_INVALID_HANDLE}};
  for (const auto& f : failures) {
    tmx::testhost::Reset();
    tmx::testhost::SetWow64(Wow64::kYes);
    FailCall(f.call, 1, f.error);
    EXPECT_EQ(Is64BitSupport(), 0) << f.call;
    EXPECT_EQ(Is64BitSupport(), 1) << f.call;
    EXPECT_EQ(Is64BitSupport(), 1) << f.call;
    EXPECT_EQ(tmx::testhost::CountCalls("GetProcAddress"), 2u) << f.call;
  }
}

}  // namespace
