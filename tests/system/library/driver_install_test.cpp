// The port contention driver's installation at attach (TULMEX_WOW64=1: every process attach
// runs it), over the device host's service manager; and the simulator program serving it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Child;

const char kInstall[] = "Port Contetion Driver install\n";
const char kNoManager[] = "QRX :: OpenSCManager Error!\n";
const char kDriverFile[] = "C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string Times(const std::string& text, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += text;
  return all;
}

class DriverInstall : public ::testing::Test {
 protected:
  // A client in a 32-bit process on 64-bit Windows, its debug texts in debug-NAME.
  std::unique_ptr<Child> Client(const std::string& name) {
    auto child = std::make_unique<Child>();
    const auto env = systest::Environment({{"TULMEX_ROOT", root_.path()},
                                           {"TULMEX_WINVER", "vista"},
                                           {"TULMEX_WOW64", "1"},
                                           {"TULMEX_DEBUG", DebugFile(name)}});
    std::string line;
    if (!child->Start({TULMEX_SYSTEM_CLIENT}, env) || !child->ReadLine(&line) || line != "ready")
      ADD_FAILURE() << "client " << name << " did not start: " << line;
    return child;
  }
  std::string DebugFile(const std::string& name) const { return root_.path() + "/debug-" + name; }
  std::string Ask(const std::string& question) {
    std::string answer, error;
    return tmx::devhost::AskDeviceHost(root_.path(), question, &answer, &error) ? answer
                                                                                : "(no answer)";
  }

  systest::TempFolder root_;
};

TEST_F(DriverInstall, FirstProcessCreatesAndStartsTheService) {
  tmx::devhost::Machine machine;
  machine.Services().AddDriverFile(kDriverFile);
  tmx::devhost::DeviceHost host(machine, root_.path());
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;

  auto first = Client("first");
  ASSERT_FALSE(HasFailure());
  // The attach ran before "ready": the service is made, started and found running at the first
  // check.
  tmx::devhost::Service service;
  ASSERT_TRUE(machine.Services().Find("VARNOD", &service));
  EXPECT_EQ(service.state, tmx::devhost::kServiceRunning);
  EXPECT_EQ(service.path, kDriverFile);
  EXPECT_EQ(service.display_name, "VARNOD");
  EXPECT_EQ(ReadFile(DebugFile("first")), kInstall);
  EXPECT_EQ(first->Finish(), 0);
  EXPECT_EQ(ReadFile(DebugFile("first")), Times(kInstall, 2)) << "the detach runs it again";

  auto second = Client("second");
  EXPECT_EQ(second->Finish(), 0);
  EXPECT_EQ(ReadFile(DebugFile("second")), Times(kInstall, 2)) << "running: nothing more";
  EXPECT_EQ(machine.Services().OpenHandles(), 0u);
}

TEST_F(DriverInstall, ProcessesStartingTogetherLeaveOneRunningService) {
  tmx::devhost::Machine machine;
  machine.Services().AddDriverFile(kDriverFile);
  tmx::devhost::DeviceHost host(machine, root_.path());
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;

  std::vector<std::unique_ptr<Child>> clients;
  clients.reserve(4);
  for (int i = 0; i < 4; ++i) clients.push_back(Client("c" + std::to_string(i)));
  for (auto& c : clients) EXPECT_EQ(c->Finish(), 0);
  EXPECT_EQ(Ask("service VARNOD"), std::string("running ") + kDriverFile);
  EXPECT_EQ(machine.Services().OpenHandles(), 0u);
}

TEST_F(DriverInstall, WithoutAHostTheProcessRunsOn) {
  auto client = Client("alone");
  ASSERT_FALSE(HasFailure());
  // The library's texts as ever, then the POSIX layer's one note that no host serves the folder.
  const std::string alone = ReadFile(DebugFile("alone"));
  const std::string note =
      "tulmex posix: no device host serves the runtime folder " + root_.path() + " (";
  const size_t at = alone.find(note);
  ASSERT_NE(at, std::string::npos) << alone;
  EXPECT_EQ(alone.substr(0, at), std::string(kInstall) + kNoManager);
  EXPECT_EQ(alone.find('\n', at), alone.size() - 1) << alone;
  // No driver to ask: the shared record alone decides.
  EXPECT_EQ(client->Ask("test"), "ok 1");
  EXPECT_EQ(client->Ask("acquire 2"), "ok 1");
  EXPECT_EQ(client->Ask("test"), "ok 0");
  EXPECT_EQ(client->Ask("release 2"), "ok 1");
  EXPECT_EQ(client->Finish(), 0);
  const std::string texts = ReadFile(DebugFile("alone"));
  const std::string tail = std::string(kInstall) + kNoManager;
  ASSERT_GE(texts.size(), tail.size());
  EXPECT_EQ(texts.substr(texts.size() - tail.size()), tail) << "at detach too:\n" << texts;
}

// The simulator program: flags (and a description file) make the machine, "ready" says it
// serves, SIGTERM ends it.
class Simulator : public DriverInstall {
 protected:
  bool StartSimulator(std::vector<std::string> args) {
    args.insert(args.begin(), {TULMEX_DEVSIM, "--root", root_.path()});
    std::string line;
    if (!sim_.Start(args, systest::Environment({})) || !sim_.ReadLine(&line)) return false;
    return line == "ready " + root_.path() + "/devhost";
  }
  Child sim_;
};

TEST_F(Simulator, InstalledDriverAppearsAndKeepsTheOwner) {
  // The contention driver's device appears once its service runs, as a kernel driver's does.
  ASSERT_TRUE(StartSimulator({"--contention-driver", "service"}));
  EXPECT_EQ(Ask("owner"), "(no answer)") << "no device before the service runs";
  EXPECT_EQ(Ask("service VARNOD"), "missing");

  auto client = Client("sim");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Ask("service VARNOD"), std::string("running ") + kDriverFile);
  EXPECT_EQ(Ask("owner"), "NOT");
  EXPECT_EQ(client->Ask("acquire 2"), "ok 1");
  EXPECT_EQ(Ask("owner"), "SCAN");
  client->Kill();  // the owner stays recorded, the handles go
  EXPECT_EQ(Ask("owner"), "SCAN");

  sim_.Signal(SIGTERM);
  EXPECT_EQ(sim_.Finish(), 0);
  struct stat st {};
  EXPECT_NE(stat((root_.path() + "/devhost").c_str(), &st), 0) << "socket removed";
}

TEST_F(Simulator, MachineDescriptions) {
  const std::string config = root_.path() + "/machine.ini";
  std::ofstream(config) << "running = VARNOD\nsystem-directory = D:\\OS\\sys\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string texts;    // of the client's attach
    std::string service;  // the VARNOD service afterwards
  } cases[] = {
      {"manager denied", {"--deny-manager"}, std::string(kInstall) + kNoManager, "missing"},
      {"running already", {"--running", "VARNOD"}, kInstall, std::string("running ") + kDriverFile},
      {"start pending for one check",
       {"--start-checks", "VARNOD=1"},
       kInstall,
       std::string("running ") + kDriverFile},
      // No client here: its start would fail and wait the ten checks.
      {"installed, driver file missing",
       {"--installed", "VARNOD", "--missing-driver-file", "VARNOD"},
       "",
       std::string("stopped ") + kDriverFile},
      {"description file",
       {"--config", config},
       kInstall,
       "running D:\\OS\\sys\\Drivers\\VARNOD.sys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartSimulator(c.args));
    if (!c.texts.empty()) {
      auto client = Client(c.name);
      EXPECT_EQ(ReadFile(DebugFile(c.name)), c.texts);
      client->Kill();
    }
    EXPECT_EQ(Ask("service VARNOD"), c.service);
    sim_.Signal(SIGTERM);
    EXPECT_EQ(sim_.Finish(), 0);
  }
}

TEST_F(Simulator, RefusesWhatItCannotServe) {
  ASSERT_TRUE(StartSimulator({}));
  Child second;
  ASSERT_TRUE(second.Start({TULMEX_DEVSIM, "--root", root_.path()}, systest::Environment({})));
  EXPECT_EQ(second.Finish(), 1) << "the folder is served already";
  Child bad;
  ASSERT_TRUE(bad.Start({TULMEX_DEVSIM, "--root", root_.path() + "/x", "--fail-start", "VARNOD"},
                        systest::Environment({})));
  EXPECT_EQ(bad.Finish(), 2) << "NAME=ERROR expected";
  sim_.Signal(SIGINT);
  EXPECT_EQ(sim_.Finish(), 0);
}

}  // namespace
