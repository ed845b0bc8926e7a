// Port arbitration between client processes: each client a process of its own with
// libtulmex.so loaded, on a device host in this process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/stress_board.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Child;

// A device host with the port contention driver, serving a fresh runtime folder.
class ArbitrationHost : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.AddDevice(tmx::devhost::kContentionDevice, driver_);
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }

  std::unique_ptr<Child> Client(const std::string& winver) {
    auto child = std::make_unique<Child>();
    const auto env = systest::Environment(
        {{"TULMEX_ROOT", root_.path()}, {"TULMEX_WINVER", winver}, {"TULMEX_WOW64", "0"}});
    std::string line;
    if (!child->Start({TULMEX_SYSTEM_CLIENT}, env) || !child->ReadLine(&line) || line != "ready")
      ADD_FAILURE() << "client did not start: " << line;
    return child;
  }

  // The owner the contention driver has recorded, as the host tells it.
  std::string DriverOwner() {
    std::string answer, error;
    if (!tmx::devhost::AskDeviceHost(root_.path(), "owner", &answer, &error)) return error;
    return answer;
  }

  systest::TempFolder root_;
  tmx::devhost::Machine machine_;
  std::shared_ptr<tmx::devhost::ContentionDriver> driver_ =
      std::make_shared<tmx::devhost::ContentionDriver>();
  tmx::devhost::DeviceHost host_{machine_, root_.path()};
};

TEST_F(ArbitrationHost, PrintAndScanClientsOnVista) {
  auto print = Client("vista");
  auto scan = Client("vista");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(DriverOwner(), "NOT") << "before any owner was set";

  // Each step runs in one process; the shared record is read in the other, and the driver's
  // owner from the host.
  const struct {
    Child* by;
    const char* command;
    const char* result;
    const char* state;  // ok m_portex m_aquirecount m_portfree
    const char* owner;
  } steps[] = {
      {scan.get(), "test", "ok 1", "ok 0 0 1", "NOT"},
      {scan.get(), "acquire 2", "ok 1", "ok 32 0 0", "SCAN"},
      {print.get(), "test", "ok 0", "ok 32 0 0", "SCAN"},
      {print.get(), "acquire 16", "ok 0", "ok 32 0 0", "SCAN"},  // refused; the count is set to 0
      {scan.get(), "acquire 2", "ok 1", "ok 32 0 0", "SCAN"},    // scan again
      {print.get(), "release 16", "ok 0", "ok 32 0 0", "SCAN"},
      {scan.get(), "release 2", "ok 1", "ok 0 0 1", "NOT"},
      {print.get(), "test", "ok 1", "ok 0 0 1", "NOT"},
      {print.get(), "acquire 16", "ok 1", "ok 16 1 0", "PRINT"},
      {scan.get(), "acquire 2", "ok 0", "ok 16 1 0", "PRINT"},
      {print.get(), "acquire 1", "ok 1", "ok 16 2 0", "PRINT"},
      {print.get(), "release 16", "ok 1", "ok 0 1 1", "USEPT"},  // one print acquire left
      {scan.get(), "acquire 2", "ok 0", "ok 5 1 1", "USEPT"},    // the refresh reads USEPT as 5
      {scan.get(), "test", "ok 0", "ok 5 1 1", "USEPT"},
      {print.get(), "release 1", "ok 1", "ok 0 0 1", "NOT"},
      {scan.get(), "acquire 2", "ok 1", "ok 32 0 0", "SCAN"},
      {scan.get(), "release 2", "ok 1", "ok 0 0 1", "NOT"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    Child* other = s.by == print.get() ? scan.get() : print.get();
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " +
                 (s.by == print.get() ? "print " : "scan ") + s.command);
    EXPECT_EQ(s.by->Ask(s.command), s.result);
    EXPECT_EQ(other->Ask("state"), s.state);
    EXPECT_EQ(DriverOwner(), s.owner);
  }
  EXPECT_EQ(print->Finish(), 0);
  EXPECT_EQ(scan->Finish(), 0);
  EXPECT_EQ(machine_.OpenHandles(), 0u) << "every exchange closed its handle";
}

struct StressRun {
  const char* name;
  const char* winver;
  std::vector<uint32_t> codes;  // one process each
  const char* final_owner;      // the driver's owner at the end ("" without the driver)
};

class StressTest : public ArbitrationHost, public ::testing::WithParamInterface<StressRun> {};

// Eight client processes take and give back the port as fast as they can. Each counts itself as
// a holder on a board of the test's own right after a grant and right before its release, and
// checks the board both times: a non-print owner must be alone, print owners share only with
// print owners. Non-print codes differ between processes (one code may hold the port twice).
TEST_P(StressTest, EightProcesses) {
  constexpr long kCycles = 10000;
  const StressRun& run = GetParam();
  const std::string board_path = root_.path() + "/board";
  {
    const int fd = open(board_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, sizeof(systest::StressBoard)), 0);
    close(fd);
  }
  std::vector<std::unique_ptr<Child>> clients;
  for (size_t i = 0; i < run.codes.size(); ++i) clients.push_back(Client(run.winver));
  ASSERT_FALSE(HasFailure());

  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->WriteLine("stress " + board_path + " " + std::to_string(run.codes[i]) +
                                      " " + std::to_string(kCycles)));
  }
  long calls = 0, grants = 0, print_grants = 0, refused_releases = 0, double_grants = 0;
  int min_count = 0;
  unsigned max_print = 0;
  std::string per_process;
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string line;
    ASSERT_TRUE(clients[i]->ReadLine(&line, std::chrono::milliseconds(240000)));
    std::istringstream in(line);
    std::string ok;
    long g = -1, r = -1, rr = -1, dg = -1;
    int mc = 0;
    unsigned mp = 0;
    ASSERT_TRUE(in >> ok >> g >> r >> rr >> dg >> mc >> mp && ok == "ok") << line;
    EXPECT_EQ(g + r, kCycles);
    calls += 2 * g + r;
    grants += g;
    if (run.codes[i] == 16 || run.codes[i] == 1) print_grants += g;
    refused_releases += rr;
    double_grants += dg;
    min_count = std::min(min_count, mc);
    max_print = std::max(max_print, mp);
    per_process += " " + std::to_string(run.codes[i]) + ":" + std::to_string(g);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf(
      "[ figures  ] stress %s: %zu processes x %ld cycles in %.2f s, %ld calls, %.0f calls/s; "
      "grants %ld (print %ld, up to %u print holders at once), double grants %ld, refused "
      "releases %ld, lowest m_aquirecount %d; grants by code:%s\n",
      run.name, clients.size(), kCycles, seconds, calls, static_cast<double>(calls) / seconds,
      grants, print_grants, max_print, double_grants, refused_releases, min_count,
      per_process.c_str());
  std::fflush(stdout);

  EXPECT_EQ(double_grants, 0);
  EXPECT_GE(min_count, 0) << "m_aquirecount went below 0";
  EXPECT_EQ(refused_releases, 0) << "a holder's release was refused";
  EXPECT_GT(grants, 0);
  EXPECT_EQ(clients[0]->Ask("state"), "ok 0 0 1") << "free, no print acquire counted";
  if (*run.final_owner != '\0') {
    EXPECT_EQ(DriverOwner(), run.final_owner);
  }
  for (auto& c : clients) EXPECT_EQ(c->Finish(), 0);
}

// Without the driver, print owners share the port. With it, a print release that leaves
// another print acquire outstanding records "USEPT", which then refuses every acquire (print
// ones too, setting the count to 0) until a release by code 5: so the driver run has one print
// client among seven with codes of their own.
INSTANTIATE_TEST_SUITE_P(
    Clients, StressTest,
    ::testing::Values(StressRun{"xp", "xp", {16, 16, 16, 1, 2, 33, 80, 119}, ""},
                      StressRun{"vista", "vista", {16, 2, 33, 80, 81, 119, 128, 153}, "NOT"}),
    [](const ::testing::TestParamInfo<StressRun>& info) { return std::string(info.param.name); });

}  // namespace
