// The parallel port through real processes on the simulator program: the exclusive connection
// of one process against the others, and the ECP driver's set-up with its faults.
//
// Parallel opens sleep (1000 ms before the identification check, 2000 ms after a failed attempt),
// so the processes that open are probes: the library's code with sleeps that return at once and
// are recorded. Processes that only check the device are linked against libtulmex.so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/library/transport_processes.h"

namespace {

using systest::Count;
using systest::kEcp;
using systest::kLibraryClient;
using systest::kMatch;
using systest::kProbe;

const std::string kOpenParallel = std::string("open 1 0 0 0 ") + kMatch;
const std::string kCheckParallel = std::string("check 0 0 0 ") + kMatch;

std::string Times(const std::string& text, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += text;
  return all;
}

using ParallelTransport = systest::TransportTest;

TEST_F(ParallelTransport, SecondProcessIsRefusedWhileTheFirstHoldsThePort) {
  ASSERT_TRUE(StartDevsim({"--running", "Quendal"}));
  auto a = StartClient(kProbe, "xp", "a");
  auto b = StartClient(kProbe, "xp", "b");
  auto c = StartClient(kLibraryClient, "xp", "c");
  ASSERT_FALSE(HasFailure());
  const std::string ecp = kEcp;

  EXPECT_EQ(a->Ask(kOpenParallel), "ok 1");
  EXPECT_EQ(a->Ask("sleeps"), "ok 1000");
  EXPECT_EQ(a->Ask("opens"), "ok " + ecp + "|0|0 " + ecp + "|0|0")
      << "the identification read, then the connection: both exclusive";
  NewTrace();
  // A's connection moves data both ways, each transfer after its direction.
  EXPECT_EQ(a->Ask("write 1b40"), "ok 1 2");
  EXPECT_EQ(a->Ask("read 8"), "ok 1 8 1b2a000801010000") << "the printer answers its status";
  EXPECT_EQ(NewTrace(ecp), (std::vector<std::string>{
                               "trace " + ecp + " control 00182008 01000000 -> ok -",
                               "trace " + ecp + " write 1b40 -> ok 2",
                               "trace " + ecp + " control 00182008 00000000 -> ok -",
                               "trace " + ecp + " read 8 -> ok 1b2a000801010000",
                           }));

  // B's identification read meets A's exclusive handle in each of its three attempts.
  EXPECT_EQ(b->Ask(kOpenParallel), "ok 0");
  EXPECT_EQ(b->Ask("opens"), "ok " + Times(ecp + "|0|32 ", 2) + ecp + "|0|32")
      << "ERROR_SHARING_VIOLATION (32) each time";
  EXPECT_EQ(b->Ask("sleeps"), "ok 1000,2000,1000,2000,1000,2000");
  EXPECT_EQ(Count(NewTexts("b"), "Device ID mismatch!!\n"), 3);
  // So is the identification of a client of the library.
  EXPECT_EQ(c->Ask(kCheckParallel), "ok 0");
  EXPECT_EQ(NewTexts("c"), std::string("[Device Monitor] DeviceID : , Find : ") + kMatch +
                               "\n<<DeviceID ERROR!!>> \n");
  // The mismatches set the mode that every process follows: A's connection is left without one.
  EXPECT_EQ(c->Ask("interface"), "ok 0");
  EXPECT_EQ(a->Ask("write 1b40"), "ok 0 4294967295") << "CONN_NONE writes nothing";

  // A process that ends holding the port leaves it free: the host closes what it left open.
  a->Kill();
  ASSERT_TRUE(AwaitHandles("0")) << "A's connection stays open";
  EXPECT_EQ(b->Ask(kOpenParallel), "ok 1");
  EXPECT_EQ(b->Ask("sleeps"), "ok 1000");
  EXPECT_EQ(b->Ask("close 0"), "ok 1");
  EXPECT_EQ(c->Ask(kCheckParallel), "ok 1");
  EXPECT_EQ(c->Ask("interface"), "ok 2") << "CONN_PARALLEL";
  EXPECT_EQ(Ask("handles"), "0");
  EXPECT_EQ(b->Finish(), 0);
  EXPECT_EQ(c->Finish(), 0);
}

TEST_F(ParallelTransport, OpenThroughTheEcpDriverAndItsFaults) {
  const std::string ecp_mode = "[Device Monitor] NT Parallel ECP MODE setting!!\n";
  const std::string nibble_mode = "[Device Monitor] NT Parallel NIbble MODE setting!!\n";
  const std::string method = "[Device Monitor] NT Parallel Set Method setting!!\n";
  const std::string timeout_error = "[Device Monitor] NT Parallel Timeout Setting Error!! \n";
  const std::string install = "Quendal install\n";
  const std::string end = "[Device Monitor] HANDEL = 0\n";
  const std::string failed_sleeps = "ok 1000,2000,1000,2000,1000,2000";
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* winver;
    const char* result;
    std::string sleeps, texts;
  } cases[] = {
      {"ECP mode",
       {"--running", "Quendal"},
       "xp",
       "ok 1",
       "ok 1000",
       install + ecp_mode + method + end},
      {"nibble mode when ECP is refused",
       {"--running", "Quendal", "--refuse-ecp-mode"},
       "xp",
       "ok 1",
       "ok 1000",
       install + nibble_mode + method + end},
      {"no mode",
       {"--running", "Quendal", "--refuse-ecp-mode", "--refuse-nibble-mode"},
       "xp",
       "ok 0",
       failed_sleeps,
       Times(install, 3) + end},
      {"method 0 when 5 is refused",
       {"--running", "Quendal", "--refuse-method", "5"},
       "xp",
       "ok 1",
       "ok 1000",
       install + ecp_mode + method + end},
      {"no method",
       {"--running", "Quendal", "--refuse-method", "5", "--refuse-method", "0"},
       "xp",
       "ok 0",
       failed_sleeps,
       Times(install + ecp_mode, 3) + end},
      {"time-outs refused",
       {"--running", "Quendal", "--refuse-timeouts"},
       "xp",
       "ok 0",
       failed_sleeps,
       Times(install + ecp_mode + method + timeout_error, 3) + end},
      // The driver's device appears once the open has installed and started its service; the
      // install waits one check for it.
      {"the driver started by the open",
       {"--ecp-driver", "service"},
       "xp",
       "ok 1",
       "ok 1000,1000",
       install + ecp_mode + method + end},
      {"no ECP driver",
       {"--running", "Quendal", "--parallel", "lpt"},
       "xp",
       "ok 0",
       failed_sleeps,
       Times(install + "[Device Monitor] DeviceID : , Find : " + kMatch +
                 "\n<<DeviceID ERROR!!>> \nDevice ID mismatch!!\n",
             3) +
           end},
      {"LPT1 on the 9x family", {"--parallel", "lpt"}, "98", "ok 1", "ok 1000", end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartDevsim(c.options));
    auto client = StartClient(kProbe, c.winver, c.name);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(client->Ask(kOpenParallel), c.result);
    EXPECT_EQ(client->Ask("sleeps"), c.sleeps);
    EXPECT_EQ(NewTexts(c.name), c.texts);
    if (std::string(c.result) == "ok 1") {
      // The connection takes data; then it is closed, and nothing stays open.
      EXPECT_EQ(client->Ask("write 1b40"), "ok 1 2");
      EXPECT_EQ(client->Ask("close 0"), "ok 1");
    }
    EXPECT_EQ(Ask("handles"), "0");
    EXPECT_EQ(client->Finish(), 0);
    StopDevsim();
  }
}

}  // namespace
