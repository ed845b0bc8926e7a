/*
 * Checks that a driver's service is opened or created, started when it is not running, and then
 * waited for through a limited number of checks. The tests prepare the service table of a
 * simulated machine, call an install function, and read back the recorded calls, sleeps, debug
 * texts and open handles. A second fixture places its own call table in front of the simulated
 * one, to tell which handle is closed and to fake answers to interrogations. The last test enters
 * through the loader hook instead, which installs the port driver only under Wow64.
 */
#include "core/driver_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/entry.h"
#include "devhost/machine.h"
#include "devhost/service_table.h"
#include "fixture.h"

namespace {

using Texts = std::vector<std::string>;
using tmx::DWORD;
using tmx::testhost::CallsNamed;
using tmx::testhost::CountCalls;
using tmx::testhost::DebugTexts;
using tmx::testhost::Sleeps;

// These are compared whole with the recorded output, so spelling, spaces and the newline all
// count.
const char kEcpFirst[] = "Quendal install\n";
const char kPortFirst[] = "Port Contetion Driver install\n";
const char kNoManager[] = "QRX :: OpenSCManager Error!\n";
const char kNoStart[] = "Could not start Error \n";

tmx::devhost::ServiceTable& Services() { return tmx::testhost::TheMachine().Services(); }

class DriverServicesTest : public HostTest {
 protected:
  // The base SetUp resets the machine, which also removes driver files, so they are added after
  // it. A test that calls Reset itself has to add them again if a start is meant to succeed.
  void SetUp() override {
    HostTest::SetUp();
    Services().AddDriverFile("C:\\WINDOWS\\system32\\Drivers\\Quendal.sys");
    Services().AddDriverFile("C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys");
  }
  // False for a service that is not in the table as well as for one in another state; the state is
  // read only after Find has filled the record.
  bool Running(const std::string& name) {
    tmx::devhost::Service s;
    return Services().Find(name, &s) && s.state == tmx::devhost::kServiceRunning;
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
  // Argument 2 is the requested access: 983103 is 0xF003F, full access to the service manager. The
  // 983551 above is 0xF01FF, full access to the service.
  EXPECT_EQ(CallsNamed("OpenSCManagerA")[0].args[2], "983103");
  EXPECT_TRUE(Running("Quendal"));
  EXPECT_EQ(Sleeps(), std::vector<DWORD>{1000}) << "one sleep, then the check finds it running";
  EXPECT_EQ(Services().OpenHandles(), 0u) << "service and manager handles are closed";
}

TEST_F(DriverServicesTest, RunningServiceCostsNoSleep) {
  tmx::devhost::Service s;
  s.name = s.display_name = "VARNOD";
  s.path = "C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys";
  // Put into the table as already running, so the first interrogation settles the matter and
  // neither a creation, a start nor a wait follows.
  s.state = tmx::devhost::kServiceRunning;
  Services().Install(s);
  tmx::InstallPortDriver();
  EXPECT_EQ(DebugTexts(), Texts{kPortFirst});
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(CountCalls("CreateServiceA"), 0u);
  EXPECT_EQ(CountCalls("StartServiceA"), 0u);
}

// A refused start does not end the install early: the full wait still runs, and only then comes
// the failure text. That costs 10 x 1000 = 10000 ms for Quendal and 10 x 100 = 1000 ms for VARNOD.
TEST_F(DriverServicesTest, StartThatFailsWaitsTenChecks) {
  const struct {
    void (*install)();
    const char* name;
    const char* first;
    DWORD interval;
  } drivers[] = {{tmx::InstallEcpDriver, "Quendal", kEcpFirst, 1000},
                 {tmx::InstallPortDriver, "VARNOD", kPortFirst, 100}};
  for (const auto& d : drivers) {
    // Clears the recorded calls, sleeps and the clock, so the totals below belong to one driver.
    tmx::testhost::Reset();
    Services().FailStart(d.name, 1058);
    d.install();
    EXPECT_EQ(DebugTexts(), (Texts{d.first, kNoStart})) << d.name;
    // The parentheses matter: they build ten equal sleeps, where braces would build a list of two
    // values, 10 and the interval.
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
  // Each check of the wait follows a sleep. An immediate start needs one sleep; a delay of 3 adds
  // three more, so four are expected, well inside the limit of ten and therefore without a failure
  // text.
  Services().DelayStart("Quendal", 3);
  tmx::InstallEcpDriver();
  EXPECT_EQ(DebugTexts(), Texts{kEcpFirst});
  EXPECT_EQ(Sleeps(), std::vector<DWORD>(4, 1000));
  EXPECT_TRUE(Running("Quendal"));
}

TEST_F(DriverServicesTest, ManagerThatCannotBeOpened) {
  // Two ways for the open to fail, with one expected outcome: the error text, and no service call
  // or wait after it.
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
  // A failed creation adds no text of its own; neither the manager error nor the start error
  // appears.
  EXPECT_EQ(DebugTexts(), Texts{kPortFirst});
  // The one close is the manager's, since no service handle was obtained.
  EXPECT_EQ(CountCalls("CloseServiceHandle"), 1u);
  EXPECT_EQ(CountCalls("StartServiceA"), 0u);
  EXPECT_EQ(Services().OpenHandles(), 0u);
}

TEST_F(DriverServicesTest, DriverPathNeverOverrunsItsBuffer) {
  // 128 characters hold the system directory, "\Drivers\VARNOD.sys" (19) and the NUL.
  const struct {
    // Length of the system directory alone. 108 + 19 + 1 = 128 just fits, 109 needs 129 and is
    // refused. At 127 and 128 the directory by itself reaches the buffer's limit, and 400 is far
    // past it.
    size_t length;
    bool created;
  } cases[] = {{108, true}, {109, false}, {127, false}, {128, false}, {400, false}};
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    // "C:\" supplies three of the characters, so 108 is made of 3 + 105.
    tmx::testhost::TheMachine().SetSystemDirectory("C:\\" + std::string(c.length - 3, 'd'));
    tmx::InstallPortDriver();
    EXPECT_EQ(CountCalls("CreateServiceA"), c.created ? 1u : 0u) << c.length;
    if (c.created) {
      EXPECT_EQ(CallsNamed("CreateServiceA")[0].args[6].size(), c.length + 19);
    }
    EXPECT_EQ(Services().OpenHandles(), 0u) << c.length;
  }
  tmx::testhost::Reset();
  // With no directory there is nothing to build a path from, so no service may be created.
  tmx::testhost::FailCall("GetSystemDirectoryA", 1, tmx::ERROR_GEN_FAILURE);
  tmx::InstallPortDriver();
  EXPECT_EQ(CountCalls("CreateServiceA"), 0u);
  EXPECT_EQ(DebugTexts(), Texts{kPortFirst});
}

// The test host's table with the service calls watched: which handle each close gives back, and
// interrogations that fail while still reporting a state, as the manager may answer a service
// that cannot take the control at this moment.
class WatchedServicesTest : public DriverServicesTest {
 protected:
  void SetUp() override {
    DriverServicesTest::SetUp();
    // The recorders are static and outlive a test, so each test has to start with them empty.
    g_closes.clear();
    g_failed_state.clear();
    g_manager = g_service = nullptr;
    // Starts as a copy of the host's table, so calls that are not replaced below still reach the
    // simulated machine. The replacements are plain function pointers and cannot capture, which is
    // why they keep their data in static members.
    g_table = *tmx::testhost::Table();
    g_table.OpenSCManagerA = [](const char* m, const char* d, DWORD a) {
      return g_manager = tmx::testhost::Table()->OpenSCManagerA(m, d, a);
    };
    g_table.OpenServiceA = [](tmx::SC_HANDLE m, const char* n, DWORD a) {
      return g_service = tmx::testhost::Table()->OpenServiceA(m, n, a);
    };
    g_table.CreateServiceA = [](tmx::SC_HANDLE m, const char* n, const char* dn, DWORD a, DWORD t,
                                DWORD st, DWORD e, const char* p, const char* g, DWORD* tag,
                                const char* dep, const char* acc, const char* pw) {
      return g_service = tmx::testhost::Table()->CreateServiceA(m, n, dn, a, t, st, e, p, g, tag,
                                                                dep, acc, pw);
    };
    g_table.CloseServiceHandle = [](tmx::SC_HANDLE h) {
      // Null is tested first: while g_manager or g_service is still null, a null handle would
      // otherwise be reported under their names.
      g_closes.push_back(h == nullptr     ? "null"
                         : h == g_manager ? "manager"
                         : h == g_service ? "service"
                                          : "other");
      return tmx::testhost::Table()->CloseServiceHandle(h);
    };
    g_table.ControlService = [](tmx::SC_HANDLE h, DWORD c, tmx::SERVICE_STATUS* status) {
      // The host is asked even when its answer will be replaced, so the call is still counted and
      // its effects on the simulated service still happen.
      const tmx::BOOL ok = tmx::testhost::Table()->ControlService(h, c, status);
      if (g_failed_state.empty()) return ok;
      const DWORD state = g_failed_state.front();
      // One entry is used up per interrogation, kAnswer included. Once the list is empty the
      // host's own answers pass through.
      g_failed_state.erase(g_failed_state.begin());
      if (state == kAnswer) return ok;
      status->dwCurrentState = state;
      tmx::Sys().SetLastError(1061);  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
      return tmx::BOOL{0};
    };
    tmx::PlatformInstall(&g_table);
  }
  // Takes the watched table out again, so that later tests in this process do not run through it.
  void TearDown() override { tmx::PlatformInstall(nullptr); }

  void InstallStopped(const char* name) {
    tmx::devhost::Service s;
    s.name = s.display_name = name;
    s.path = std::string("C:\\WINDOWS\\system32\\Drivers\\") + name + ".sys";
    Services().Install(s);
  }

  // Lies outside the service states Windows defines, 1 to 7, and differs from the 0 used for no
  // state, so it cannot be mistaken for a reported state.
  static constexpr DWORD kAnswer = 0xFFFFFFFF;  // the interrogation as the manager answers it
  static inline tmx::PlatformCalls g_table;
  static inline std::vector<std::string> g_closes;
  // For the next interrogations, in order: the state a failed call reports (0: none), or kAnswer.
  static inline std::vector<DWORD> g_failed_state;
  static inline tmx::SC_HANDLE g_manager, g_service;
};

TEST_F(WatchedServicesTest, TheServiceIsClosedBeforeTheManager) {
  const struct {
    const char* name;
    bool installed;
    bool running;
  } cases[] = {
      {"created here", false, false}, {"installed, stopped", true, false}, {"running", true, true}};
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    Services().AddDriverFile("C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys");
    g_closes.clear();
    if (c.installed) InstallStopped("VARNOD");
    // For the running case, a first install creates and starts the service.
    if (c.running) tmx::InstallPortDriver();
    // Drops the closes of that first install, so only the second call's order is compared.
    g_closes.clear();
    tmx::InstallPortDriver();
    EXPECT_EQ(g_closes, (Texts{"service", "manager"})) << c.name;
    EXPECT_TRUE(Running("VARNOD")) << c.name;
    EXPECT_EQ(Services().OpenHandles(), 0u) << c.name;
  }
  tmx::testhost::Reset();
  g_closes.clear();
  tmx::testhost::FailCall("CreateServiceA", 1, tmx::ERROR_SERVICE_EXISTS);
  tmx::InstallPortDriver();
  EXPECT_EQ(g_closes, Texts{"manager"}) << "no service to close when its creation failed";
}

// The first interrogation counts the service as running when its status says so, whether or not
// the call succeeded; the checks of the wait end only on a call that succeeded and says so.
TEST_F(WatchedServicesTest, FirstInterrogationReadsTheReportedState) {
  const struct {
    const char* name;
    std::vector<DWORD> answers;  // of the interrogations in order
    bool started;
    size_t sleeps;
  } cases[] = {
      {"failed, reports running", {tmx::SERVICE_RUNNING}, false, 0},
      {"failed, reports no state", {0}, true, 1},
      {"failed, reports stopped", {tmx::SERVICE_STOPPED}, true, 1},
      {"a check that fails and reports running goes on waiting",
       {0, tmx::SERVICE_RUNNING, kAnswer},
       true,
       2},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    Services().AddDriverFile("C:\\WINDOWS\\system32\\Drivers\\Quendal.sys");
    InstallStopped("Quendal");
    // In the last case the first interrogation reports nothing, so the service is started. After
    // sleep 1 the check fails although it says running, and after sleep 2 the host's real answer
    // ends the wait: two sleeps. In the first case the service is really stopped, yet the reported
    // state alone prevents a start.
    g_failed_state = c.answers;
    tmx::InstallEcpDriver();
    EXPECT_EQ(CountCalls("StartServiceA"), c.started ? 1u : 0u) << c.name;
    EXPECT_EQ(Sleeps().size(), c.sleeps) << c.name;
    EXPECT_EQ(DebugTexts(), Texts{kEcpFirst}) << c.name;
    EXPECT_EQ(Services().OpenHandles(), 0u) << c.name;
  }
}

TEST_F(DriverServicesTest, EntryHookInstallsThePortDriverOnlyUnderWow64) {
  tmx::OnLoaderNotification();
  EXPECT_EQ(CountCalls("OpenSCManagerA"), 0u) << "a native 32-bit process makes no service call";
  EXPECT_TRUE(DebugTexts().empty());

  tmx::testhost::SetWow64(tmx::testhost::Wow64::kYes);
  tmx::OnLoaderNotification();
  tmx::OnLoaderNotification();  // every notification runs it; the second finds it running
  // Both notifications write the opening text, since it comes before the service is looked at.
  EXPECT_EQ(DebugTexts(), (Texts{kPortFirst, kPortFirst}));
  EXPECT_TRUE(Running("VARNOD"));
  // The only sleep belongs to the first notification; the second one finds the driver running and
  // does not wait.
  EXPECT_EQ(Sleeps(), std::vector<DWORD>{100});
}

}  // namespace
