// Who holds the port, as devmon status and devmon doctor tell it: a holder killed with the port
// is named, said to be gone, and freed by the release they give; a live one is said to run; a
// note whose process id now names another process is told from that process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/port_holder_board.h"
#include "platform/posix/port_holders.h"
#include "tests/support/devsim_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Client;
using systest::Env;
using systest::RunProgram;
using systest::TempFolder;

// A jq filter's answer on a JSON text.
std::string Jq(const std::string& json, const std::string& filter) {
  TempFolder scratch;
  const std::string file = scratch.path() + "/out.json";
  std::ofstream(file) << json;
  const systest::RunResult r = RunProgram({"/usr/bin/jq", "-r", filter, file}, scratch.path());
  EXPECT_EQ(r.code, 0) << "not JSON: " << json;
  return r.out;
}

class PortHolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(devsim_.Start(TULMEX_DEVSIM, root_.path(), {})); }
  void TearDown() override { EXPECT_EQ(devsim_.Stop(), 0); }

  systest::RunResult Devmon(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), DEVMON);
    return RunProgram(args, root_.path(), env);
  }
  // The doctor's port check: status, subject, problem and fix, one a line.
  std::string DoctorPort(const Env& env = {}) {
    const systest::RunResult d = Devmon({"doctor", "--json"}, env);
    return Jq(d.out,
              ".checks[] | select(.check == \"port\") | .status, .subject, (.problem // \"\"), "
              "(.fix // \"\")");
  }
  // The holders of status --json: pid, running, pid_reused, owner, family, release, a line each.
  std::string StatusHolders(const Env& env = {}) {
    const systest::RunResult s = Devmon({"status", "--json"}, env);
    return Jq(s.out,
              ".port.holders[] | [.pid, .running, .pid_reused, .owner, .family, .release] | "
              "map(tostring) | join(\" \")");
  }

  TempFolder root_;
  systest::DevsimProcess devsim_;
};

// The owner outlives the killed holder in the shared record while another process keeps the
// library loaded, and in the contention driver (Vista) even when none does: both are named.
TEST_F(PortHolderTest, AKilledHolderIsNamedAsGoneAndItsReleaseFreesThePort) {
  const struct {
    const char* name;
    Env env;
    bool keeper;  // another process keeps the library loaded
  } cases[] = {
      {"record kept by another process, no driver", {{"TULMEX_WINVER", "xp"}}, true},
      {"the driver keeps it, nobody keeps the record", {}, false},
      {"record and driver", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Client> keeper;
    if (c.keeper) keeper = std::make_unique<Client>(root_.path(), c.env);
    Client holder(root_.path(), c.env);
    ASSERT_EQ(holder.Ask("acquire 2"), "ok 1");
    const std::string pid = std::to_string(holder.Pid());
    holder.Kill();

    const systest::RunResult text = Devmon({"status"}, c.env);
    EXPECT_EQ(text.code, 1) << text.out;
    EXPECT_TRUE(std::regex_search(
        text.out, std::regex("\nholder  pid " + pid +
                             " \\(tulmex_system_c\\) took 32 \\(OWNER_SCAN\\) at "
                             "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+[+-][0-9]{2}:[0-9]{2} and is "
                             "gone; devmon port release 32 frees the port\n")))
        << text.out;
    EXPECT_EQ(StatusHolders(c.env), pid + " false false 32 full devmon port release 32\n");
    const std::string doctor = DoctorPort(c.env);
    EXPECT_EQ(doctor.substr(0, 5), "warn\n") << doctor;
    EXPECT_NE(doctor.find("pid " + pid + " (tulmex_system_c) took 32 (OWNER_SCAN)"),
              std::string::npos)
        << doctor;
    EXPECT_NE(doctor.find("is gone: every other client is refused"), std::string::npos) << doctor;
    EXPECT_EQ(doctor.substr(doctor.rfind('\n', doctor.size() - 2) + 1), "devmon port release 32\n");

    // The owner stays until the release in its name, and the release gives the port to the next.
    Client next(root_.path(), c.env);
    EXPECT_EQ(next.Ask("acquire 1"), "ok 0");
    EXPECT_EQ(Devmon({"port", "release", "32"}, c.env).code, 0);
    EXPECT_EQ(StatusHolders(c.env), "");
    EXPECT_EQ(DoctorPort(c.env).substr(0, 14), "ok\nport: free\n");
    EXPECT_EQ(next.Ask("acquire 1"), "ok 1");
    EXPECT_EQ(next.Ask("release 1"), "ok 1");
  }
}

TEST_F(PortHolderTest, ALiveHolderIsShownAsRunning) {
  Client holder(root_.path());
  // The board is made at the first grant, not while the library loads nor for a test of the port.
  ASSERT_EQ(holder.Ask("test"), "ok 1");
  EXPECT_NE(access(tmx::posix::PortHolderPath(root_.path()).c_str(), F_OK), 0);
  ASSERT_EQ(holder.Ask("acquire 1"), "ok 1");
  ASSERT_EQ(holder.Ask("acquire 16"), "ok 1");
  const std::string pid = std::to_string(holder.Pid());
  const systest::RunResult text = Devmon({"status"});
  EXPECT_NE(text.out.find("\nholder  pid " + pid +
                          " (tulmex_system_c) took 16 (OWNER_PRINT) 2 times at "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(
                " and still runs; devmon port release 16 (2 times, once per print acquire) frees "
                "the port\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(StatusHolders(),
            pid + " true false 16 full devmon port release 16 (2 times, once per print acquire)\n");
  const std::string doctor = DoctorPort();
  EXPECT_EQ(doctor,
            "ok\nport: held: " +
                text.out.substr(text.out.find("pid " + pid),
                                text.out.find(" and still runs") - text.out.find("pid " + pid)) +
                " and still runs\n\n\n");
  EXPECT_EQ(holder.Ask("release 16"), "ok 1");
  EXPECT_EQ(holder.Ask("release 16"), "ok 1");
  EXPECT_EQ(StatusHolders(), "");
}

// A holder's note whose process id now names a process that started at another time (the id was
// given again after the holder ended) is not taken for that process.
TEST_F(PortHolderTest, ANoteOfAReusedProcessIdIsShownAsGone) {
  Client holder(root_.path(), {{"TULMEX_WINVER", "xp"}});
  ASSERT_EQ(holder.Ask("acquire16 81"), "ok 1");
  const std::string pid = std::to_string(holder.Pid());
  // The note's start time as if an earlier process of that id had taken the port.
  const std::string board = tmx::posix::PortHolderPath(root_.path());
  const int fd = open(board.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  tmx::PortHolderBoard b{};
  ASSERT_EQ(pread(fd, &b, sizeof b, 0), static_cast<ssize_t>(sizeof b));
  ASSERT_EQ(std::to_string(b.holders[0].pid), pid);
  b.holders[0].start_time -= 1;
  ASSERT_EQ(pwrite(fd, &b, sizeof b, 0), static_cast<ssize_t>(sizeof b));
  close(fd);

  const Env xp = {{"TULMEX_WINVER", "xp"}};
  EXPECT_EQ(StatusHolders(xp), pid + " false true 81 light-weight devmon port release16 81\n");
  const systest::RunResult text = Devmon({"status"}, xp);
  EXPECT_NE(text.out.find("took 81 (OWNER_FAXSM) with PortAcquire16 at "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(" and is gone: pid " + pid +
                          " is now another process; devmon port release16 81 frees the port\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(DoctorPort(xp).substr(0, 5), "warn\n");
}

}  // namespace
