// A device host that starts where processes have arbitrated the port (restarted under a holder,
// or started after clients decided without one) does not let its contention driver override the
// owner the shared record names: the port is granted once, and the rightful holder's release is
// accepted. The processes run as Vista, where the library keeps the owner in the driver.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/devsim_process.h"
#include "tests/support/host_questions.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::AskHost;
using systest::Child;
using systest::Client;
using systest::TempFolder;

class HostRestartTest : public ::testing::Test {
 protected:
  bool StartDevmon(Child* child, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {DEVMON};
    argv.insert(argv.end(), args.begin(), args.end());
    return child->Start(argv, systest::ClientEnvironment(
                                  root_.path(), {{"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR}}));
  }
  int Devmon(const std::vector<std::string>& args) const {
    Child devmon;
    if (!StartDevmon(&devmon, args)) return -1;
    return devmon.Finish();
  }

  TempFolder root_;
  systest::DevsimProcess sim_;
};

TEST_F(HostRestartTest, RestartUnderAHolderGrantsNoSecondOwner) {
  ASSERT_TRUE(sim_.Start(TULMEX_DEVSIM, root_.path(), {}));
  Child holder;
  ASSERT_TRUE(StartDevmon(&holder, {"port", "acquire", "scan", "--hold", "60000"}));
  std::string line;
  do ASSERT_TRUE(holder.ReadLine(&line));
  while (line.rfind("keeping the library loaded", 0) != 0);
  EXPECT_EQ(AskHost(root_.path(), "owner"), "SCAN");

  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "host killed" : "host stopped");
    if (killed) {
      sim_.Kill();
    } else {
      EXPECT_EQ(sim_.Stop(), 0);
    }
    ASSERT_TRUE(sim_.Start(TULMEX_DEVSIM, root_.path(), {}));
    EXPECT_EQ(AskHost(root_.path(), "owner"), "unknown");
    EXPECT_EQ(Devmon({"port", "acquire", "print"}), 1) << "granted over the scan holder";
  }

  // The holder gives the port back (a stop signal releases it): accepted, and the driver knows
  // the port is free again.
  holder.Signal(SIGTERM);
  std::string rest;
  EXPECT_EQ(holder.Finish(systest::milliseconds(10000), &rest), 0) << rest;
  EXPECT_EQ(AskHost(root_.path(), "owner"), "NOT");
  EXPECT_EQ(Devmon({"port", "acquire", "print"}), 0);
  EXPECT_EQ(sim_.Stop(), 0);
}

// What clients decided while no host served reaches only the shared record; a host that starts
// then leaves it in charge. Where no process has the library loaded, the port is free and the
// driver says so.
TEST_F(HostRestartTest, HostStartedAfterClientsDecidedLeavesTheRecordInCharge) {
  auto scan = std::make_unique<Client>(root_.path());
  ASSERT_EQ(scan->Ask("acquire 2"), "ok 1");
  ASSERT_TRUE(sim_.Start(TULMEX_DEVSIM, root_.path(), {}));
  EXPECT_EQ(AskHost(root_.path(), "owner"), "unknown");
  Client print(root_.path());
  EXPECT_EQ(print.Ask("acquire 1"), "ok 0");
  EXPECT_EQ(print.Ask("test"), "ok 0");
  EXPECT_EQ(scan->Ask("release 2"), "ok 1");
  EXPECT_EQ(AskHost(root_.path(), "owner"), "NOT");
  EXPECT_EQ(print.Ask("acquire 1"), "ok 1");
  EXPECT_EQ(AskHost(root_.path(), "owner"), "PRINT");
  EXPECT_EQ(print.Ask("release 16"), "ok 1");
  scan.reset();
  print.Exit();

  // Nobody has the library loaded: the host's driver knows that the port is free.
  EXPECT_EQ(sim_.Stop(), 0);
  ASSERT_TRUE(sim_.Start(TULMEX_DEVSIM, root_.path(), {}));
  EXPECT_EQ(AskHost(root_.path(), "owner"), "NOT");
  EXPECT_EQ(sim_.Stop(), 0);
}

}  // namespace
