#include "core/driver_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/entry.h"
#include "fixture.h"
#include "sim/machine.h"
#include "sim/service_table.h"

namespace {

using Texts = std::vector<std::string>;
using tmx::DWORD;
using tmx::testhost::CallsNamed;
using tmx::testhost::CountCalls;
using tmx::testhost::DebugTexts;
using tmx::testhost::Sleeps;

const char kEcpFirst[] = "Quendal install\n";
const char kPortFirst[] = "Port Contetion Driver install\n";
const char kNoManager[] = "QRX :: OpenSCManager Error!\n";
const char kNoStart[] = "Could not start Error \n";

tmx::sim::ServiceTable& Services() { return tmx::testhost::TheMachine().Services(); }

class DriverServicesTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Services().AddDriverFile("C:\\WINDOWS\\system32\\Drivers\\Quendal.sys");
    Services().AddDriverFile("C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys");
  }
  bool Running(const std::string& name) {
    tmx::sim::Service s;
    return Services().Find(name, &s) && s.state == tmx::sim::kServiceRunning;
  }
};

TEST_F(DriverServicesTest, MissingServiceIsCreatedAndStarted) {
  tmx::InstallEcpDriver();
  EXPECT_EQ(DebugTexts(), Texts{kEcpFirst});
  const auto created = CallsNamed("CreateServiceA");
  ASSERT_EQ(created.size(), 1u);
  // name, display name, access, kernel driver, auto start, normal errors, path, and nothing else
  EXPECT_EQ(created[0].args,
            (std::vector<std::string>{"Quendal", "Quendal", "983551", "1", "2", "1",
                                      "C:\\WINDOWS\\system32\\Drivers\\Quendal.sys", "(null)", "0",
                                      "(null)", "(null)", "(null)"}));
  EXPECT_EQ(CallsNamed("OpenSCManagerA")[0].args[2], "983103");
  EXPECT_TRUE(Running("Quendal"));
  EXPECT_EQ(Sleeps(), std::vector<DWORD>{1000}) << "one sleep, then the check finds it running";
  EXPECT_EQ(Services().OpenHandles(), 0u) << "service and manager handles are closed";
}

TEST_F(DriverServicesTest, RunningServiceCostsNoSleep) {
  tmx::sim::Service s;
  s.name = s.display_name = "VARNOD";
  s.path = "C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys";
  s.state = tmx::sim::kServiceRunning;
  Services().Install(s);
  tmx::InstallPortDriver();
  EXPECT_EQ(DebugTexts(), Texts{kPortFirst});
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(CountCalls("CreateServiceA"), 0u);
  EXPECT_EQ(CountCalls("StartServiceA"), 0u);
}

TEST_F(DriverServicesTest, StartThatFailsWaitsTenChecks) {
  const struct {
    void (*install)();
    const char* name;
    const char* first;
    DWORD interval;
  } drivers[] = {{tmx::InstallEcpDriver, "Quendal", kEcpFirst, 1000},
                 {tmx::InstallPortDriver, "VARNOD", kPortFirst, 100}};
  for (const auto& d : drivers) {
    tmx::testhost::Reset();
    Services().FailStart(d.name, 1058);
    d.install();
    EXPECT_EQ(DebugTexts(), (Texts{d.first, kNoStart})) << d.name;
    EXPECT_EQ(Sleeps(), std::vector<DWORD>(10, d.interval)) << d.name;
    EXPECT_EQ(tmx::testhost::Now(), 10u * d.interval);
    EXPECT_EQ(CountCalls("ControlService"), 11u) << d.name << ": one check before, ten in the wait";
    EXPECT_EQ(Services().OpenHandles(), 0u);
  }
}

TEST_F(DriverServicesTest, DriverFileMissingDoesNotStart) {
  tmx::testhost::Reset();  // no driver files on this machine
  tmx::InstallPortDriver();
  EXPECT_EQ(DebugTexts(), (Texts{kPortFirst, kNoStart}));
  EXPECT_EQ(Sleeps().size(), 10u);
  EXPECT_FALSE(Running("VARNOD"));
}

TEST_F(DriverServicesTest, SlowStartStopsWaitingWhenRunning) {
  Services().DelayStart("Quendal", 3);
  tmx::InstallEcpDriver();
  EXPECT_EQ(DebugTexts(), Texts{kEcpFirst});
  EXPECT_EQ(Sleeps(), std::vector<DWORD>(4, 1000));
  EXPECT_TRUE(Running("Quendal"));
}

TEST_F(DriverServicesTest, ManagerThatCannotBeOpened) {
  for (bool no_manager : {true, false}) {
    tmx::testhost::Reset();
    if (no_manager) {
      tmx::testhost::NoServiceManager(true);
    } else {
      Services().DenyManager(tmx::ERROR_ACCESS_DENIED);
    }
    tmx::InstallEcpDriver();
    EXPECT_EQ(DebugTexts(), (Texts{kEcpFirst, kNoManager}));
    EXPECT_EQ(
        CountCalls("OpenServiceA") + CountCalls("CreateServiceA") + CountCalls("StartServiceA"),
        0u);
    EXPECT_TRUE(Sleeps().empty());
  }
}

TEST_F(DriverServicesTest, CreationThatFailsClosesTheManager) {
  tmx::testhost::FailCall("CreateServiceA", 1, tmx::ERROR_SERVICE_EXISTS);
  tmx::InstallPortDriver();
  EXPECT_EQ(DebugTexts(), Texts{kPortFirst});
  EXPECT_EQ(CountCalls("CloseServiceHandle"), 1u);
  EXPECT_EQ(CountCalls("StartServiceA"), 0u);
  EXPECT_EQ(Services().OpenHandles(), 0u);
}

TEST_F(DriverServicesTest, DriverPathNeverOverrunsItsBuffer) {
  // 128 characters hold the system directory, "\Drivers\VARNOD.sys" (19) and the NUL.
  const struct {
    size_t length;
    bool created;
  } cases[] = {{108, true}, {109, false}, {127, false}, {128, false}, {400, false}};
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    tmx::testhost::TheMachine().SetSystemDirectory("C:\\" + std::string(c.length - 3, 'd'));
    tmx::InstallPortDriver();
    EXPECT_EQ(CountCalls("CreateServiceA"), c.created ? 1u : 0u) << c.length;
    if (c.created) {
      EXPECT_EQ(CallsNamed("CreateServiceA")[0].args[6].size(), c.length + 19);
    }
    EXPECT_EQ(Services().OpenHandles(), 0u) << c.length;
  }
  tmx::testhost::Reset();
  tmx::testhost::FailCall("GetSystemDirectoryA", 1, tmx::ERROR_GEN_FAILURE);
  tmx::InstallPortDriver();
  EXPECT_EQ(CountCalls("CreateServiceA"), 0u);
  EXPECT_EQ(DebugTexts(), Texts{kPortFirst});
}

TEST_F(DriverServicesTest, EntryHookInstallsThePortDriverOnlyUnderWow64) {
  tmx::OnLoaderNotification();
  EXPECT_EQ(CountCalls("OpenSCManagerA"), 0u) << "a native 32-bit process makes no service call";
  EXPECT_TRUE(DebugTexts().empty());

  tmx::testhost::SetWow64(tmx::testhost::Wow64::kYes);
  tmx::OnLoaderNotification();
  tmx::OnLoaderNotification();  // every notification runs it; the second finds it running
  EXPECT_EQ(DebugTexts(), (Texts{kPortFirst, kPortFirst}));
  EXPECT_TRUE(Running("VARNOD"));
  EXPECT_EQ(Sleeps(), std::vector<DWORD>{100});
}

}  // namespace
