// DeviceCheck through real processes on the simulator program: over USB through the resolver
// module, over the parallel port with the device ID and its "DEVMON:" status, and with the
// USB-only flag. Each case runs in a client of libtulmex.so and in the probe, which also tells
// the DEVMON status that the check left in its process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/system/library/transport_processes.h"

namespace {

using systest::kDefaultDeviceId;
using systest::kDefaultIds;
using systest::kEcp;
using systest::kLibraryClient;
using systest::kMatch;
using systest::kProbe;

// The texts of a failed identification.
std::string Mismatch(const std::string& id, const std::string& match = kMatch) {
  return "[Device Monitor] DeviceID : " + id + ", Find : " + match + "\n<<DeviceID ERROR!!>> \n";
}

using DeviceCheckTest = systest::TransportTest;

TEST_F(DeviceCheckTest, OverUsbAndTheParallelPort) {
  const std::string check = "check " + kDefaultIds + " 0 " + kMatch;
  const std::string usb_only = "check " + kDefaultIds + " 1 " + kMatch;
  const std::string id = kDefaultDeviceId;
  const std::string no_status = "0 0000000000000000";
  const std::string config = root_.path() + "/machine.ini";
  std::ofstream(config) << "usb = off\ndevice-id = MFG:Sim;MDL:TX-300;DEVMON:\\x57XYZ\n";
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* winver;
    bool classified;     // a call has classified the system before the check
    bool port_read;      // the check reads the identification over the port
    std::string before;  // a check made first, "" for none
    std::string check;
    const char* result;
    const char* mode;    // GetInterface after the check
    std::string devmon;  // "VALID STATUS" in the probe
    std::string texts;
  } cases[] = {
      // clang-format off
      // name, options, winver, classified, port read, before, check,
      //   result, mode, devmon, texts
      {"DEVMON status from the end of the ID",
       {"--usb", "off", "--device-id", "MFG:Sim;MDL:TX-300;DEVMON:ABCD"},
       "xp", true, true, "", check,
       "ok 1", "ok 2", "1 4142434400000000", ""},
      {"the same over LPT1",
       {"--usb", "off", "--device-id", "MFG:Sim;MDL:TX-300;DEVMON:ABCD"},
       "98", true, true, "", check,
       "ok 1", "ok 2", "1 4142434400000000", ""},
      {"DEVMON: in the middle",
       {"--usb", "off", "--device-id", "MFG:Sim;DEVMON:;MDL:TX-300;WXYZ"},
       "xp", true, true, "", check,
       "ok 1", "ok 2", "1 5758595a00000000", ""},
      {"bytes behind the terminator",
       {"--usb", "off", "--device-id",
        "MDL:TX-300;DEVMON:\\x01\\x02\\x03\\x04\\x00\\x05\\x06\\x07"},
       "xp", true, true, "", check,
       "ok 1", "ok 2", "1 0102030400050607", ""},
      {"a status given as DEVMON status",
       {"--usb", "off", "--devmon-status", "\\x1b\\xf3\\x01\\x07\\x00\\x05\\x06\\x07"},
       "xp", true, true, "", check,
       "ok 1", "ok 2", "1 1bf3010700050607", ""},
      {"the same over LPT1, four bytes",
       {"--usb", "off", "--devmon-status", "\\x1b\\xf3\\x01\\x07"},
       "98", true, true, "", check,
       "ok 1", "ok 2", "1 1bf3010700000000", ""},
      {"a description file",
       {"--config", config}, "xp", true, true, "", check,
       "ok 1", "ok 2", "1 5758595a00000000", ""},
      {"no DEVMON field",
       {"--usb", "off"}, "xp", true, true, "", check,
       "ok 1", "ok 2", no_status, ""},
      {"found over USB first",
       {}, "xp", true, false, "", check,
       "ok 1", "ok 0", no_status, ""},
      {"USB-only, found over USB",
       {}, "xp", true, false, "", usb_only,
       "ok 1", "ok 0", no_status, ""},
      // The mode stays as the check before left it.
      {"USB-only, no USB device",
       {"--usb", "off"}, "xp", true, false, check, usb_only,
       "ok 0", "ok 2", no_status, ""},
      {"USB-only, a USB device with other ids",
       {"--usb-vid", "7a12"}, "xp", true, false, "", usb_only,
       "ok 0", "ok 0", no_status, ""},
      {"one character off",
       {"--usb", "off"}, "xp", true, true, "", "check 7a11 0300 0 MDL:TX-301",
       "ok 0", "ok 0", no_status, Mismatch(id, "MDL:TX-301")},
      {"another letter case",
       {"--usb", "off"}, "xp", true, true, "", "check 7a11 0300 0 mdl:tx-300",
       "ok 0", "ok 0", no_status, Mismatch(id, "mdl:tx-300")},
      {"the ID size request fails",
       {"--usb", "off", "--fail-id-size"}, "xp", true, true, "", check,
       "ok 0", "ok 0", no_status, Mismatch("")},
      {"an ID size of 0",
       {"--usb", "off", "--id-size", "0"}, "xp", true, true, "", check,
       "ok 0", "ok 0", no_status,
       "[Device Monitor] : parallel NT parallel QUERY_DEVICE_ID_SIZE error\n" + Mismatch("")},
      {"an ID size shorter than the ID",
       {"--usb", "off", "--id-size", "8"}, "xp", true, true, "", check,
       "ok 0", "ok 0", no_status, Mismatch("MFG:Sim;CMD:RAW;MD")},
      {"Windows 95",
       {"--usb", "off"}, "95", true, false, "", check,
       "ok 0", "ok 0", no_status, Mismatch("")},
      {"the system not yet classified",
       {"--usb", "off"}, "xp", false, false, "", check,
       "ok 0", "ok 0", no_status, Mismatch("")},
      {"no printer on the port",
       {"--usb", "off", "--parallel", "none"}, "xp", true, false, "", check,
       "ok 0", "ok 0", no_status, Mismatch("")},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartDevsim(c.options));
    for (const char* program : {kLibraryClient, kProbe}) {
      const bool probe = program == kProbe;
      SCOPED_TRACE(probe ? "probe" : "libtulmex.so");
      const std::string name = std::string(c.name) + (probe ? " (probe)" : "");
      auto client = StartClient(program, c.winver, name);
      ASSERT_FALSE(HasFailure());
      if (c.classified) {
        EXPECT_EQ(client->Ask("interface"), "ok 0");
      }
      if (!c.before.empty()) {
        EXPECT_EQ(client->Ask(c.before), "ok 1");
      }
      NewTexts(name);
      NewTrace();

      EXPECT_EQ(client->Ask(c.check), c.result);
      EXPECT_EQ(NewTexts(name), c.texts);
      int port_requests = 0;
      for (const std::string& line : NewTrace())
        port_requests += line.rfind(std::string("trace ") + kEcp + " ", 0) == 0 ||
                         line.rfind("trace LPT1 ", 0) == 0;
      EXPECT_EQ(port_requests > 0, c.port_read);
      EXPECT_EQ(client->Ask("interface"), c.mode);
      if (probe) {
        EXPECT_EQ(client->Ask("devmon"), "ok " + c.devmon);
      }
      EXPECT_EQ(client->Finish(), 0);
    }
    StopDevsim();
  }
}

}  // namespace
