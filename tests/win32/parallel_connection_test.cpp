// tulmex.dll on the parallel port under Wine, through the ECP driver Quendal.sys with a printer
// on its port (driver/ecp_driver.c): the identification of DeviceCheck and DeviceOpen, the
// connection's set-up and transfers as the driver sees them, a scan job across processes beside
// a status host, a client that holds the port exclusively until it is killed, and the driver's
// service installed by the library. The clients are tulmex_parallel_client.exe processes (see
// there for the steps); this program does not load the DLL.
//
// A parallel open sleeps 1000 ms before its identification (the library's own wait, in real
// time here), so each open costs a second; failing opens, which take 9 s, are left to the unit
// and system tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alert_window.h"
#include "parallel_scenario.h"
#include "tulmex/tulmex.h"
#include "varnod.h"

namespace {

using wintest::ClientLine;
using wintest::kMatch;
using wintest::kPrinterId;
using wintest::ToHex;

using Events = std::vector<std::string>;

// The identification read of the library: an exclusive handle set to read, the ID's size, the ID
// into a buffer 10 bytes longer.
Events IdentificationOf(size_t id_size) {
  return {"open 0", "direction 0", "id-size 4", "id " + std::to_string(id_size + 10), "close"};
}

Events Concat(std::initializer_list<Events> parts) {
  Events all;
  for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Le32(uint32_t value) {
  return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                     static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

std::string Timeouts(uint32_t read_total, uint32_t write_total) {
  return Le32(1500) + Le32(0) + Le32(read_total) + Le32(0) + Le32(write_total);
}

using ParallelConnection = wintest::ParallelScenario;

TEST_F(ParallelConnection, DeviceCheckFindsTheMatchTextInTheDeviceId) {
  const std::string devmon_id = std::string("MFG:Test;MDL:TX-300;DEVMON:") + "\x1b\xf3\x01\x07";
  const std::string long_id = std::string(kPrinterId) + std::string(300, 'x');
  const std::string late_id = std::string(250, 'x') + kMatch + ";";
  struct Case {
    const char* what;
    const char* version;
    std::string id;
    bool connected;
    unsigned long refusals;
    long reported_size;  // -2: the ID's length
    std::vector<std::string> steps;
    Events events;
  };
  const std::string id = kPrinterId;
  const Case cases[] = {
      // clang-format off
      {"the printer", "winxp", id, true, 0, -2, {"interface=0", "check=1", "interface=2"},
       IdentificationOf(id.size())},
      {"NT4", "nt40", id, true, 0, -2, {"interface=0", "check=1", "interface=2"},
       IdentificationOf(id.size())},
      {"a DEVMON status in the ID", "winxp", devmon_id, true, 0, -2,
       {"interface=0", "check=1", "interface=2"}, IdentificationOf(devmon_id.size())},
      {"an ID longer than the buffer, the match text in its first bytes", "winxp", long_id, true,
       0, -2, {"interface=0", "check=1", "interface=2"}, IdentificationOf(long_id.size())},
      {"the match text only behind byte 255", "winxp", late_id, true, 0, -2,
       {"interface=0", "check=0", "interface=0"}, IdentificationOf(late_id.size())},
      {"one character off", "winxp", id, true, 0, -2,
       {"interface=0", "match:MDL:TX-301", "check=0", "interface=0"},
       IdentificationOf(id.size())},
      {"another letter case", "winxp", id, true, 0, -2,
       {"interface=0", "match:mdl:tx-300", "check=0"}, IdentificationOf(id.size())},
      {"an ID size shorter than the ID", "winxp", id, true, 0, 8,
       {"interface=0", "check=0"}, IdentificationOf(8)},
      {"an ID size of 0", "winxp", id, true, 0, 0, {"interface=0", "check=0"},
       {"open 0", "direction 0", "id-size 4", "close"}},
      {"the ID size request fails", "winxp", id, true, ECP_FAIL_ID_SIZE, -2,
       {"interface=0", "check=0"}, {"open 0", "direction 0", "id-size 4 refused", "close"}},
      {"no printer on the port", "winxp", id, false, 0, -2, {"interface=0", "check=0"},
       {"open 0", "direction 0", "id-size 4 refused", "close"}},
      // The mode stays as the check before left it.
      {"USB only", "winxp", id, true, 0, -2,
       {"interface=0", "check=1", "check-usb-only=0", "interface=2"},
       IdentificationOf(id.size())},
      {"Windows 95", "win95", id, true, 0, -2, {"interface=0", "check=0"}, {}},
      {"the system not yet classified", "winxp", id, true, 0, -2, {"check=0"}, {}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(wintest::SetClientVersion(c.version));
    printer_.id = c.id;
    printer_.connected = c.connected;
    printer_.refusals = c.refusals;
    printer_.report_id_size = c.reported_size != -2;
    printer_.id_size = c.reported_size;
    ASSERT_TRUE(wintest::SetPrinter(printer_));
    ASSERT_TRUE(wintest::ClearRecord());
    std::string line = wintest::ProgramBeside("tulmex_parallel_client.exe");
    for (const std::string& step : c.steps) line += " \"" + step + "\"";
    EXPECT_EQ(wintest::RunChild(line), 0);
    EXPECT_EQ(wintest::RecordedEvents(), c.events);
  }
}

// DeviceOpen over the parallel port: the identification, then a connection of its own set up
// with mode, method and time-outs; each transfer goes after its direction; SetDeviceTimeout and
// the control requests reach the same handle.
TEST_F(ParallelConnection, OpenSetsUpTheConnectionThatMovesTheData) {
  const std::string command("\x1b\x40\x00SCAN\x0d", 8);
  const std::string reply = "READY 42";
  const std::string id = kPrinterId;
  struct Case {
    const char* what;
    const char* version;
    int kind;
    unsigned long refusals;
    Events mode, method;
  };
  const Case cases[] = {
      {"ECP mode", "winxp", KIND_PARALLEL, 0, {"mode 16"}, {"method 5"}},
      {"nibble mode when ECP is refused",
       "winxp",
       KIND_PARALLEL,
       ECP_REFUSE_ECP_MODE,
       {"mode 16 refused", "mode 0"},
       {"method 5"}},
      {"method 0 when 5 is refused",
       "winxp",
       KIND_PARALLEL,
       ECP_REFUSE_METHOD_5,
       {"mode 16"},
       {"method 5 refused", "method 0"}},
      {"NT4", "nt40", KIND_PARALLEL, 0, {"mode 16"}, {"method 5"}},
      {"USB or parallel, no USB device",
       "winxp",
       KIND_USB_OR_PARALLEL,
       0,
       {"mode 16"},
       {"method 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(wintest::SetClientVersion(c.version));
    printer_.refusals = c.refusals;
    ASSERT_TRUE(wintest::SetPrinter(printer_));
    ASSERT_TRUE(wintest::ClearRecord());
    ASSERT_TRUE(wintest::AddReply(reply));
    EXPECT_EQ(wintest::RunChild(ClientLine({
                  "open:" + std::to_string(c.kind) + "=1",
                  "interface=2",
                  // The time-outs of the open, read back through the connection.
                  "ioctl:0x1B0020:20=1/" + ToHex(Timeouts(15000, 15000)),
                  "write:" + ToHex(command) + "=1/8",
                  "read:8=1/" + ToHex(reply),
                  "timeout:9000=0",
                  "ioctl:0x1B0020:20=1/" + ToHex(Timeouts(9000, 9000)),
                  "ioctl:0x16000C:300=1/" + ToHex(id),
                  "close=1",
                  "interface=2",
              })),
              0);
    EXPECT_EQ(wintest::RecordedEvents(),
              Concat({IdentificationOf(id.size()),
                      {"open 0"},
                      c.mode,
                      c.method,
                      {"get-timeouts 20", "set-timeouts 20", "get-timeouts 20", "direction 1",
                       "write 8", "direction 0", "read 8", "get-timeouts 20", "set-timeouts 20",
                       "get-timeouts 20", "id 300", "close"}}));
    EXPECT_EQ(wintest::Written(), command);
  }
}

// A client whose connection is open keeps every other process off the port: their
// identification reads are refused. Killed, it leaves the port free for the next client.
TEST_F(ParallelConnection, AClientHoldsThePortUntilItEnds) {
  ASSERT_NO_FATAL_FAILURE(wintest::SetClientVersion("winxp"));
  wintest::ScenarioEvent opened("opened");
  wintest::ChildProcess holder(ClientLine({"open:1=1", "signal:" + opened.name(), "hold"}));
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(opened.Wait(15000));
  auto record = std::make_unique<EcpTestRecord>();
  ASSERT_TRUE(wintest::ReadRecord(record.get()));
  EXPECT_EQ(record->opens, 1u);

  ASSERT_TRUE(wintest::ClearRecord());
  EXPECT_EQ(wintest::RunChild(ClientLine({"interface=2", "check=0", "interface=0"})), 0);
  EXPECT_EQ(wintest::RecordedEvents(), Events{"open 0 refused"});

  holder.Kill();
  ASSERT_TRUE(wintest::AwaitPortClosed()) << "the killed client's handle stays open";
  ASSERT_TRUE(wintest::ClearRecord());
  EXPECT_EQ(wintest::RunChild(
                ClientLine({"interface=0", "check=1", "open:1=1", "write:1b40=1/2", "close=1"})),
            0);
  ASSERT_TRUE(wintest::ReadRecord(record.get()));
  EXPECT_EQ(record->opens, 0u);
  EXPECT_EQ(wintest::Written(), "\x1b\x40");
}

// The road of a scan job over the parallel port, beside a status host that polls the same
// printer: while the scan client holds the port the host polls nothing and posts nothing; once it
// gives the port back the host's cycles resume.
TEST_F(ParallelConnection, ScanJobAcrossProcessesBesideTheStatusHost) {
  ASSERT_NO_FATAL_FAILURE(wintest::SetClientVersion("winxp"));
  wintest::AlertWindow window;
  ASSERT_NE(window.handle(), nullptr);
  wintest::ScenarioEvent started("started"), stop("stop"), opened("opened"), go("go");
  wintest::ChildProcess host(
      ClientLine({"interface=0", "check=1", "register:" + window.Argument() + "=0", "start=1",
                  "signal:" + started.name(), "wait:" + stop.name(), "stop=0",
                  "unregister:" + window.Argument()}));
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(started.Wait(15000));
  // The host's cycles run: the printer is there, with its status of the first kind.
  wintest::Alert alert{};
  for (WPARAM expected : {ALERT_DEVICE_PRESENT, ALERT_REPLY_1}) {
    ASSERT_TRUE(window.Next(6000, &alert));
    EXPECT_EQ(alert.wparam, expected);
    EXPECT_EQ(alert.lparam, 8);
  }

  const std::string command("\x1b\x53\x43\x41\x4e", 5);
  const std::string image = "IMAGE-DATA-0123456789";
  wintest::ChildProcess scan(ClientLine({"acquire:2=1", "open:1=1", "signal:" + opened.name(),
                                         "wait:" + go.name(), "write:" + ToHex(command) + "=1/5",
                                         "read:21=1/" + ToHex(image), "close=1", "release:2=1"}));
  ASSERT_TRUE(scan.started());
  ASSERT_TRUE(opened.Wait(15000));
  // Whatever the host's last cycle posted before the acquire, then nothing while the port is
  // held: no post and no identification for two poll intervals.
  while (window.Next(0, &alert)) {
  }
  auto record = std::make_unique<EcpTestRecord>();
  ASSERT_TRUE(wintest::ReadRecord(record.get()));
  const unsigned long identifications = wintest::CountEvents(*record, ECP_EVENT_ID_SIZE);
  EXPECT_FALSE(window.Next(2200, &alert)) << "posted 0x" << std::hex << alert.wparam;
  ASSERT_TRUE(wintest::ReadRecord(record.get()));
  EXPECT_EQ(wintest::CountEvents(*record, ECP_EVENT_ID_SIZE), identifications);

  // The reply is queued only now: a status read of the host would take it.
  ASSERT_TRUE(wintest::ClearRecord());
  ASSERT_TRUE(wintest::AddReply(image));
  go.Set();
  EXPECT_EQ(scan.Wait(15000), 0);
  EXPECT_EQ(wintest::Written(), command);
  // The host's next cycle may have begun since the release.
  Events events = wintest::RecordedEvents();
  if (events.size() > 5) events.resize(5);
  EXPECT_EQ(events, (Events{"direction 1", "write 5", "direction 0", "read 21", "close"}));

  // The port is the monitor's again.
  for (WPARAM expected : {ALERT_DEVICE_PRESENT, ALERT_REPLY_1}) {
    ASSERT_TRUE(window.Next(6000, &alert));
    EXPECT_EQ(alert.wparam, expected);
  }
  stop.Set();
  EXPECT_EQ(host.Wait(15000), 0);
}

// startThread installs the ECP driver: with its service missing, the library registers it from
// the system's Drivers folder, starts it and waits until it runs; its devices then answer.
TEST_F(ParallelConnection, StartThreadInstallsAndStartsTheMissingDriver) {
  ASSERT_NO_FATAL_FAILURE(wintest::SetClientVersion("winxp"));
  const std::string file = wintest::SystemDirectory() + "\\Drivers\\Quendal.sys";
  ASSERT_TRUE(wintest::RemoveService("Quendal"));
  ASSERT_FALSE(wintest::ClearRecord()) << "the driver outlived its service";
  // The product's set-up puts the driver's file there (an earlier run may have); the library
  // never writes it.
  if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    ASSERT_TRUE(CopyFileA(wintest::BuiltEcpDriver().c_str(), file.c_str(), TRUE)) << GetLastError();
  }

  EXPECT_EQ(wintest::RunChild(ClientLine({"start=1", "stop=0"})), 0);

  EXPECT_EQ(wintest::QueryService("Quendal"),
            wintest::AsTheLibraryRegisters("Quendal", file, SERVICE_RUNNING));
  // A driver loaded afresh: no printer on its port until one is set.
  EXPECT_EQ(wintest::RecordedEvents(), Events{});
  ASSERT_TRUE(wintest::SetPrinter(printer_));
  EXPECT_EQ(wintest::RunChild(ClientLine({"interface=0", "check=1"})), 0);
}

}  // namespace
