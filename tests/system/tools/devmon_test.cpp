// devmon as a person uses it, against records that client processes hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Client;
using systest::RunProgram;
using systest::TempFolder;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DevmonTest, StateNamesEveryFieldAndWhoHasTheRecordLoaded) {
  TempFolder root;
  Client holder(root.path());
  ASSERT_EQ(holder.Ask("acquire16 200"), "ok 1");
  const std::string window = holder.Ask("window").substr(3);
  ASSERT_EQ(holder.Ask("register"), "ok 200");

  const systest::RunResult state = RunProgram({DEVMON, "state"}, root.path());
  ASSERT_EQ(state.code, 0) << state.out;
  const std::vector<std::string> lines = Lines(state.out);
  // Every field of the record, in the record's order, after the folder and the users.
  const char* const names[] = {"m_threadrun", "m_portex",     "m_pollenable",  "m_stopreq",
                               "m_alertwnd",  "m_selfthread", "m_portfree",    "m_connmode",
                               "m_pollbusy",  "m_osclass",    "m_aquirecount", "m_pollinterval",
                               "m_usbscan"};
  // Then the contention driver's owner: the library uses the driver at its default version.
  ASSERT_EQ(lines.size(), 3 + std::size(names) + 1) << state.out;
  EXPECT_EQ(lines[0], "runtime folder  " + root.path());
  const std::regex users(
      "loaded by       2 processes: ([0-9]+)(?: \\(this one\\))?, ([0-9]+)"
      "(?: \\(this one\\))?");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[2], m, users)) << lines[2];
  EXPECT_TRUE(m[1] == std::to_string(holder.Pid()) || m[2] == std::to_string(holder.Pid()));
  EXPECT_NE(lines[2].find("(this one)"), std::string::npos);
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(lines[3 + i].rfind(names[i], 0), 0u) << lines[3 + i];
  EXPECT_EQ(lines[4].rfind("m_portex        200 ", 0), 0u) << lines[4];
  EXPECT_EQ(lines.back().rfind("driver owner    cannot be asked", 0), 0u) << lines.back();
  char handle[32];
  std::snprintf(handle, sizeof handle, "0x%08lx", std::stoul(window, nullptr, 16));
  EXPECT_EQ(
      lines[7].rfind(
          std::string("m_alertwnd      ") + handle + " (a window of this runtime folder) ", 0),
      0u)
      << lines[7];

  ASSERT_EQ(holder.Ask("destroy"), "ok");
  const systest::RunResult gone = RunProgram({DEVMON, "state"}, root.path());
  EXPECT_NE(gone.out.find(std::string("m_alertwnd      ") + handle + " (gone) "), std::string::npos)
      << gone.out;
}

TEST(DevmonTest, PortCommandsAnswerWithTheirExitCode) {
  TempFolder root;
  Client holder(root.path());
  ASSERT_EQ(holder.Ask("acquire16 32"), "ok 1");
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;  // the line printed; null for a usage error
  } cases[] = {
      {{"acquire16", "scan"}, 0, "PortAcquire16 with 32 (OWNER_SCAN): granted\n"},
      {{"acquire16", "OWNER_WIA"}, 1, "PortAcquire16 with 33 (OWNER_WIA): refused\n"},
      {{"release16", "0x21"}, 1, "PortRelease16 with 33 (OWNER_WIA): refused\n"},
      {{"acquire16", "256"}, -2, nullptr},
      {{"acquire16", "-1"}, -2, nullptr},
      {{"acquire16", "fax"}, -2, nullptr},
      {{"release16", "32"}, 0, "PortRelease16 with 32 (OWNER_SCAN): released\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DEVMON, "port"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const systest::RunResult r = RunProgram(argv, root.path());
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    if (c.out == nullptr) {
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.code, 1);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.out, c.out);
    }
  }
  // The holder sees the release made by the last command.
  EXPECT_EQ(holder.Ask("acquire16 81"), "ok 1");
}

}  // namespace
