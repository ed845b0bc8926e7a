// A process that the platform could not give the shared record: it works on a record of its own,
// which cannot show what the other processes hold, so it is never granted the port. The other
// calls go on as in any process. A program of its own: the record is made once per process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost/machine.h"
#include "fixture.h"
#include "devhost/contention_driver.h"
#include "tulmex/tulmex.h"

namespace {

// Before the library's own attach (a constructor of default priority) makes the record.
__attribute__((constructor(101))) void NoSharedRecord() {
  tmx::testhost::FailCall("SharedRecordOpen", 1, tmx::ERROR_ACCESS_DENIED);
}

using Texts = std::vector<std::string>;
const auto kWindow = reinterpret_cast<TulmexWindow>(uintptr_t{0x10a2c});

// The test host restores only a shared record to its load values; this process's own record is
// set back here.
class UnsharedRecordTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    tmx::MonitorShared& s = S();
    s.m_threadrun = 0;
    s.m_portex = 0;
    s.m_pollenable = 1;
    s.m_stopreq = 0;
    s.m_alertwnd = nullptr;
    s.m_selfthread = 0;
    s.m_portfree = 1;
    s.m_connmode = 0;
    s.m_pollbusy = 0;
    s.m_osclass = 0;
    s.m_aquirecount = 0;
    s.m_pollinterval = 1000;
    s.m_usbscan = nullptr;
  }
};

TEST_F(UnsharedRecordTest, TheRecordIsThisProcessesOwn) { EXPECT_FALSE(tmx::RecordShared()); }

TEST_F(UnsharedRecordTest, EveryAcquireIsRefusedAndChangesNothing) {
  const struct {
    const char* name;
    uint8_t owner;  // m_portex before
    uint32_t code;
  } cases[] = {
      {"scan on a free port", 0, 32},    {"print on a free port", 0, 16},
      {"the print alias", 0, 1},         {"the scan alias on the monitor's port", 0xAA, 2},
      {"a code without a name", 0, 200}, {"code 0", 0, 0},
      {"the owner again", 32, 32},
  };
  for (const bool driver : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (driver ? ", driver in use" : ""));
      tmx::testhost::Reset();
      // The driver path is in use on Vista; on XP (a native 32-bit process) it is not.
      tmx::testhost::SetVersion(2, driver ? 6 : 5, driver ? 0 : 1);
      if (driver)
        tmx::testhost::TheMachine().AddDevice("\\\\.\\VARNODC",
                                              std::make_shared<tmx::devhost::ContentionDriver>());
      S().m_portex = c.owner;
      EXPECT_EQ(PortAcquire(c.code), 0);
      EXPECT_EQ(S().m_portex, c.owner);
      EXPECT_EQ(S().m_aquirecount, 0);
      EXPECT_EQ(S().m_portfree, 1);
      EXPECT_EQ(tmx::testhost::DebugTexts(), Texts{});
      EXPECT_EQ(tmx::testhost::CountCalls("DeviceIoControl"), 0u) << "the driver is not told";

      const uint8_t code = static_cast<uint8_t>(c.code);
      int32_t result = -1;
      PortAcquire16(&code, &result);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(S().m_portex, c.owner);
      EXPECT_EQ(tmx::testhost::DebugTexts(), (Texts{"[Device Monitor] PortAcquire16 call\n",
                                                    "[Device Monitor] PortAcquire16 False\n"}));
    }
  }
}

TEST_F(UnsharedRecordTest, TheOtherCallsWorkOnTheProcesssRecord) {
  // Registration, release and test are served as in any process: they grant nothing.
  EXPECT_EQ(registerAlet(kWindow), 0);
  EXPECT_EQ(GetRegisterAlet(), kWindow);
  EXPECT_EQ(S().m_portex, 0xAA);
  EXPECT_EQ(PortTest(), 1);
  S().m_portex = 32;
  S().m_portfree = 0;
  EXPECT_EQ(PortRelease(32), 1);
  EXPECT_EQ(S().m_portex, 0xAA);
  EXPECT_EQ(PortTest(), 1);
  const uint8_t code = 7;
  int32_t result = -1;
  S().m_portex = 7;
  PortRelease16(&code, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(S().m_portex, 0xAA);
  unregisterAlet(kWindow);
  EXPECT_EQ(GetRegisterAlet(), nullptr);
  EXPECT_EQ(S().m_portex, 0);
}

}  // namespace
