// The classification of the running system under the Windows versions that Wine reports. Wine
// reads a program's version from HKCU\Software\Wine\AppDefaults\NAME.exe, value "Version", when
// the program starts; each case sets it and starts tulmex_os_version_probe.exe afresh.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child_process.h"

namespace {

constexpr char kProbe[] = "tulmex_os_version_probe.exe";

struct VersionCase {
  const char* wine_version;
  unsigned platform_id, major, minor;
  int os_class, os_release;
};

class OsClassUnderWine : public ::testing::Test {
 protected:
  void TearDown() override { wintest::ClearProgramVersion(kProbe); }
};

TEST_F(OsClassUnderWine, ClassAndReleaseOfEachVersion) {
  const VersionCase cases[] = {
      {"win95", 1, 4, 0, 2, 2},   {"win98", 1, 4, 10, 3, 3}, {"winme", 1, 4, 90, 3, 3},
      {"nt40", 2, 4, 0, 4, 4},    {"win2k", 2, 5, 0, 5, 5},  {"winxp", 2, 5, 1, 5, 6},
      {"win2003", 2, 5, 2, 5, 6}, {"vista", 2, 6, 0, 5, 7},  {"win7", 2, 6, 1, 5, 7},
  };
  const std::string probe = wintest::ProgramBeside("tulmex_os_version_probe.exe");
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.wine_version);
    ASSERT_TRUE(wintest::SetProgramVersion(kProbe, c.wine_version)) << c.wine_version;
    std::string output;
    EXPECT_EQ(wintest::RunChild(probe, &output), 0);
    unsigned platform_id = 0, major = 0, minor = 0;
    int os_class = 0, os_release = 0;
    if (std::sscanf(output.c_str(), "%u %u %u %d %d", &platform_id, &major, &minor, &os_class,
                    &os_release) != 5) {
      ADD_FAILURE() << "probe output: " << output;
      continue;
    }
    // The version that Wine reports for the name; the classification follows from it.
    EXPECT_EQ(platform_id, c.platform_id);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(os_class, c.os_class);
    EXPECT_EQ(os_release, c.os_release);
  }
}

}  // namespace
