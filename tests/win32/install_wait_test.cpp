// The install routine of the port contention driver against Wine's own service manager, in the
// 32-bit prefix (where the DLL's entry hook never runs it, so the test decides what the service
// manager holds). Linked from the library's objects and the Win32 backend; the table of platform
// calls in use is the Win32 one with Sleep and OutputDebugStringA recorded instead of done, so
// that the wait of 10 x 100 ms for a driver that does not start costs nothing.
// The library's platform header before <windows.h>, whose macros would otherwise replace the names
// of its constants.
#include "platform/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/driver_services.h"
#include "varnod.h"

namespace {

std::vector<tmx::DWORD> g_sleeps;
std::vector<std::string> g_texts;
int g_starts = 0;

void RecordSleep(tmx::DWORD milliseconds) { g_sleeps.push_back(milliseconds); }
void RecordText(const char* text) { g_texts.push_back(text != nullptr ? text : "(null)"); }
tmx::BOOL CountStart(tmx::SC_HANDLE service, tmx::DWORD argc, const char** argv) {
  ++g_starts;
  return tmx::PlatformDefault()->StartServiceA(service, argc, argv);
}

tmx::PlatformCalls g_recorded;

const char kFirstText[] = "Port Contetion Driver install\n";

class InstallPortDriverUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    ASSERT_FALSE(wow64) << "run in the 32-bit prefix";
    ASSERT_TRUE(wintest::RemoveService("VARNOD"));
    g_recorded = *tmx::PlatformDefault();
    g_recorded.Sleep = RecordSleep;
    g_recorded.OutputDebugStringA = RecordText;
    g_recorded.StartServiceA = CountStart;
    g_sleeps.clear();
    g_texts.clear();
    g_starts = 0;
  }
  void TearDown() override {
    tmx::PlatformInstall(nullptr);
    wintest::RemoveService("VARNOD");
  }

  // Runs the routine with the recorded table.
  void Install() {
    tmx::PlatformInstall(&g_recorded);
    tmx::InstallPortDriver();
    tmx::PlatformInstall(nullptr);
  }
};

TEST_F(InstallPortDriverUnderWine, MissingServiceWithoutItsFileIsRegisteredThenWaitedForTenTimes) {
  const std::string file = wintest::SystemDirectory() + "\\Drivers\\VARNOD.sys";
  ASSERT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES) << file;

  Install();

  EXPECT_EQ(wintest::QueryService("VARNOD"),
            wintest::AsTheLibraryRegisters("VARNOD", file, SERVICE_STOPPED));
  // Wine refuses the start (ERROR_DLL_INIT_FAILED); the routine says so and checks ten times.
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(g_texts, (std::vector<std::string>{kFirstText, "Could not start Error \n"}));
  EXPECT_EQ(g_sleeps, std::vector<tmx::DWORD>(10, 100));
}

TEST_F(InstallPortDriverUnderWine, StoppedServiceIsStartedAndWaitedForUntilItRuns) {
  ASSERT_TRUE(wintest::RegisterDriverService("VARNOD", wintest::BuiltPortDriver()));

  Install();

  EXPECT_EQ(wintest::QueryService("VARNOD").state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(g_texts, std::vector<std::string>{kFirstText});
  // Wine loads the driver within the start; the first check finds it running.
  EXPECT_EQ(g_sleeps, std::vector<tmx::DWORD>{100});
}

TEST_F(InstallPortDriverUnderWine, RunningServiceIsLeftAloneWithoutWaiting) {
  ASSERT_TRUE(wintest::RunDriverService("VARNOD", wintest::BuiltPortDriver()));
  ASSERT_TRUE(wintest::SetDriverOwner("RCP"));

  Install();

  EXPECT_EQ(g_starts, 0);
  EXPECT_EQ(g_texts, std::vector<std::string>{kFirstText});
  EXPECT_TRUE(g_sleeps.empty());
  std::string owner;
  ASSERT_TRUE(wintest::QueryDriverOwner(&owner));
  EXPECT_EQ(owner, "RCP") << "the driver was restarted";
}

}  // namespace
