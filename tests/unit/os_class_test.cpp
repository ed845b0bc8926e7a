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
    // Asked anew at every call, with the same answer.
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

}  // namespace
