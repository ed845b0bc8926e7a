/*
 * Runs a table of texts through ParseWindowsVersion: known release names and three dotted numbers
 * must give a platform id, a major and a minor number, and the other texts in the table must be
 * refused.
 */
#include "platform/posix/settings.h"

#include <gtest/gtest.h>

namespace {

TEST(PosixSettings, WindowsVersionNames) {
  using tmx::posix::WindowsVersion;
  const struct {
    const char* text;
    bool ok;
    WindowsVersion version;
  } cases[] = {
      {"95", true, {1, 4, 0}},
      {"98", true, {1, 4, 10}},
      {"me", true, {1, 4, 90}},
      {"nt351", true, {2, 3, 51}},
      {"nt4", true, {2, 4, 0}},
      {"2000", true, {2, 5, 0}},
      {"xp", true, {2, 5, 1}},
      {"2003", true, {2, 5, 2}},
      {"vista", true, {2, 6, 0}},
      {"7", true, {2, 6, 1}},
      {"0.3.10", true, {0, 3, 10}},
      {"2.10.0", true, {2, 10, 0}},
      {"", false, {}},
      {"XP", false, {}},
      {"2.6", false, {}},
      {"2.6.0.1", false, {}},
      {"2.6.x", false, {}},
      {"-1.6.0", false, {}},
      {"2..0", false, {}},
      {"99999999999.1.1", false, {}},
  };
  for (const auto& c : cases) {
    // No accepted row contains a 9, so a field that a successful parse leaves unset shows up in
    // the comparisons below.
    WindowsVersion v{9, 9, 9};
    EXPECT_EQ(tmx::posix::ParseWindowsVersion(c.text, &v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v.platform_id, c.version.platform_id) << c.text;
      EXPECT_EQ(v.major, c.version.major) << c.text;
      EXPECT_EQ(v.minor, c.version.minor) << c.text;
    }
  }
}

}  // namespace
