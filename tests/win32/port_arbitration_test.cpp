// PortAcquire, PortRelease and PortTest of tulmex.dll between client processes, with the port
// contention driver VARNOD running as a real kernel driver. Where the library uses the driver (a
// 32-bit process on 64-bit Windows, or Vista and later), the owner that the driver records
// follows the clients' calls, and an owner recorded in the driver by someone else decides the
// outcome; elsewhere the shared record alone decides, and the driver is never told.
//
// The clients are tulmex_port_client.exe processes (see there for the steps); a client that holds
// the port runs the next one as its child, so the DLL stays loaded throughout. This program does
// not load the DLL. Wine reads a program's Windows version from
// HKCU\Software\Wine\AppDefaults\tulmex_port_client.exe when it starts; each mode sets it.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "child_process.h"
#include "varnod.h"

namespace {

constexpr char kClient[] = "tulmex_port_client.exe";

struct Mode {
  const char* name;
  const char* windows_version;  // as the clients see it
  BOOL wow64;                   // the prefix: a 32-bit process on 64-bit Windows
  bool driver_in_use;           // what the library is expected to make of the two
};

void PrintTo(const Mode& mode, std::ostream* os) {
  *os << mode.windows_version << (mode.wow64 ? " on 64-bit Windows" : " on 32-bit Windows");
}

void SetClientVersion(const char* version) {
  ASSERT_TRUE(wintest::SetProgramVersion(kClient, version)) << version;
}

class PortArbitration : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    ASSERT_EQ(wow64 != 0, GetParam().wow64 != 0) << "run in the other prefix";
    ASSERT_NO_FATAL_FAILURE(SetClientVersion(GetParam().windows_version));
    // In a 64-bit prefix the driver's file lies where the library's service expects it; in a
    // 32-bit one the library never registers the service, and the test runs the built driver.
    const std::string driver =
        wow64 ? wintest::SystemDirectory() + "\\Drivers\\VARNOD.sys" : wintest::BuiltPortDriver();
    ASSERT_TRUE(wintest::RunDriverService("VARNOD", driver)) << driver;
    ASSERT_TRUE(wintest::SetDriverOwner("NOT"));
  }

  void TearDown() override {
    wintest::SetDriverOwner("NOT");  // the driver outlives the clients: leave it with no owner
    wintest::ClearProgramVersion(kClient);
  }

  // Runs a client with the script for this mode.
  void Clients(const char* with_driver, const char* without_driver) {
    const char* script = GetParam().driver_in_use ? with_driver : without_driver;
    SCOPED_TRACE(script);
    EXPECT_EQ(wintest::RunChild(wintest::ProgramBeside(kClient) + " " + script), 0);
  }
};

TEST_P(PortArbitration, ScanIsRefusedWhilePrintHoldsThePortAndGrantedAfterItsRelease) {
  Clients(
      // The driver records each owner; the scan client's refresh reads PRINT from it.
      "test=1 acquire:1=1 owner=PRINT test=0 "
      "child:acquire:2=0,test=0,owner=PRINT "
      "release:1=1 owner=NOT test=1 "
      "child:acquire:2=1,owner=SCAN,test=0,release:2=1,owner=NOT,test=1",
      // The same outcomes from the shared record; the driver keeps the owner it had.
      "test=1 acquire:1=1 owner=NOT test=0 "
      "child:acquire:2=0,test=0 "
      "release:1=1 test=1 "
      "child:acquire:2=1,test=0,release:2=1,test=1 owner=NOT");
}

TEST_P(PortArbitration, AnOwnerRecordedInTheDriverByAnotherClient) {
  Clients(
      // FAXTO, unknown to the shared record, holds the port: both acquires are refused, and the
      // port is back once a client releases it as FAXTO (80).
      "set-owner:FAXTO test=0 acquire:1=0 acquire:2=0 owner=FAXTO "
      "child:release:80=1,owner=NOT,test=1 "
      "acquire:2=1 owner=SCAN release:2=1 owner=NOT",
      // Not asked, the driver decides nothing and is told nothing.
      "set-owner:FAXTO test=1 acquire:1=1 owner=FAXTO release:1=1 owner=FAXTO "
      "child:acquire:2=1,release:2=1 owner=FAXTO");
}

TEST_P(PortArbitration, PrintAcquiresAreCountedAndOutstandingOnesLeaveUseptInTheDriver) {
  Clients(
      // Two print acquires (the alias 1 and the code 16); after the first release the driver
      // holds USEPT, which makes PortTest report the port held and refuses the scan client.
      "acquire:1=1 acquire:16=1 release:1=1 owner=USEPT test=0 "
      "child:acquire:2=0,test=0 "
      "release:16=1 owner=NOT test=1",
      // The count refuses the scan client the same way, but PortTest answers from m_portfree.
      "acquire:1=1 acquire:16=1 release:1=1 test=1 "
      "child:acquire:2=0,test=1 "
      "release:16=1 test=1 "
      "child:acquire:2=1,release:2=1 owner=NOT");
}

// In the 64-bit prefix the clients are told Windows XP: the driver is used because they are
// 32-bit processes on 64-bit Windows, not because of the version.
INSTANTIATE_TEST_SUITE_P(Wow64, PortArbitration,
                         ::testing::Values(Mode{"WinXp", "winxp", TRUE, true}),
                         [](const auto& info) { return std::string(info.param.name); });
// In the 32-bit prefix Windows XP keeps the driver out, and Vista brings it in.
INSTANTIATE_TEST_SUITE_P(Native, PortArbitration,
                         ::testing::Values(Mode{"WinXp", "winxp", FALSE, false},
                                           Mode{"Vista", "vista", FALSE, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
