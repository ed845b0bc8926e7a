// devmon for scripts: the JSON of devices, status, state, device and watch read by a real JSON
// parser (python3's json module, strict), and status's exit codes, each from a real setup.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/default_device.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::Child;
using systest::Env;
using systest::TempFolder;

// Reads each line as a JSON document (the bytes must be UTF-8, every line one whole value) and
// gives every value by its path: "0.devices[1].path" is "\"LPT1\"" (JSON, as python writes it,
// escaping all that is not ASCII), "0.devices#" the length of the array. Empty when the text is
// not JSON Lines.
const char* const kFlatten = R"(
import json, sys
data = open(sys.argv[1], 'rb').read().decode('utf-8')
if not data.endswith('\n'): sys.exit('the last line has no line end')
def flat(path, value):
    if isinstance(value, dict):
        for key, v in value.items(): flat(path + '.' + key, v)
    elif isinstance(value, list):
        print(path + '#=' + str(len(value)))
        for i, v in enumerate(value): flat('%s[%d]' % (path, i), v)
    else:
        print(path + '=' + json.dumps(value))
for n, line in enumerate(data[:-1].split('\n')): flat(str(n), json.loads(line))
)";

std::map<std::string, std::string> Parsed(const std::string& json, const std::string& scratch) {
  const std::string file = scratch + "/parsed.json";
  std::ofstream(file, std::ios::binary) << json;
  const systest::RunResult r = systest::RunProgram(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", PYTHON3, "-c", kFlatten, file}, scratch);
  std::map<std::string, std::string> values;
  if (r.code != 0) return values;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

struct Outcome {
  int code;
  std::string out;
};

Outcome Devmon(const std::vector<std::string>& args, const std::string& root) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", DEVMON};
  argv.insert(argv.end(), args.begin(), args.end());
  const systest::RunResult r =
      systest::RunProgram(argv, root, {{"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR}});
  return {r.code, r.out};
}

const std::regex kIsoTime(
    "\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
    "[+-][0-9]{2}:[0-9]{2}\"");

class DevmonJsonTest : public ::testing::Test {
 protected:
  void StartSim(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {TULMEX_DEVSIM, "--root", root_.path()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string line;
    ASSERT_TRUE(sim_.Start(argv, systest::Environment({})));
    ASSERT_TRUE(sim_.ReadLine(&line));
    ASSERT_EQ(line, "ready " + root_.path() + "/devhost");
    running_ = true;
  }
  void TearDown() override {
    if (!running_) return;
    sim_.Signal(SIGTERM);
    EXPECT_EQ(sim_.Finish(), 0);
  }
  Outcome Run(const std::vector<std::string>& args) { return Devmon(args, root_.path()); }
  std::map<std::string, std::string> Json(const std::vector<std::string>& args, int code = 0) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.code, code) << o.out;
    auto values = Parsed(o.out, scratch_.path());
    EXPECT_FALSE(values.empty()) << "not JSON Lines: " << o.out;
    return values;
  }
  bool StartDevmon(Child* child, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DEVMON};
    argv.insert(argv.end(), args.begin(), args.end());
    return child->Start(argv, systest::Environment({{"TULMEX_ROOT", root_.path()},
                                                    {"TULMEX_MODULE_PATH", TULMEX_MODULE_DIR}}));
  }

  TempFolder root_, scratch_;
  Child sim_;
  bool running_ = false;
};

TEST_F(DevmonJsonTest, DevicesListsTheDefaultDeviceOnEveryTransport) {
  StartSim();
  auto v = Json({"devices", "--json"});
  EXPECT_TRUE(std::regex_match(v["0.time"], kIsoTime)) << v["0.time"];
  ASSERT_EQ(v["0.devices#"], "4");
  EXPECT_EQ(v["0.devices[0].transport"], Quoted("usb-pipes"));
  EXPECT_EQ(v["0.devices[0].vendor_id"], std::to_string(tmx::sim::kDefaultVendorId));
  EXPECT_EQ(v["0.devices[0].product_id"], std::to_string(tmx::sim::kDefaultProductId));
  EXPECT_EQ(v["0.devices[0].id"], Quoted(systest::HexId(tmx::sim::kDefaultVendorId) + ":" +
                                         systest::HexId(tmx::sim::kDefaultProductId)));
  // JSON doubles each backslash of the driver path.
  EXPECT_EQ(v["0.devices[0].path"],
            Quoted(std::regex_replace(systest::kUsbPath, std::regex("\\\\"), "\\\\")));
  EXPECT_EQ(v["0.devices[0].device_id"], Quoted(systest::kMatch));
  EXPECT_EQ(v["0.devices[1].transport"], Quoted("still-image"));
  EXPECT_EQ(v["0.devices[1].path"], Quoted("\\\\\\\\.\\\\USBSCAN0"));
  EXPECT_EQ(v["0.devices[2].transport"], Quoted("parallel"));
  EXPECT_EQ(v["0.devices[2].path"], Quoted("LPT1"));
  EXPECT_EQ(v["0.devices[2].vendor_id"], "null");
  EXPECT_EQ(v["0.devices[2].device_id"], Quoted(systest::kDefaultDeviceId));
  EXPECT_EQ(v["0.devices[3].path"], Quoted("\\\\\\\\.\\\\Quendal1"));

  // The lines for people give the same, one device a line with its ID below.
  const Outcome text = Run({"devices"});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("usb-pipes    7a11:0300  " + systest::kUsbPath + "\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("device ID " + std::string(systest::kDefaultDeviceId) + "\n"),
            std::string::npos)
      << text.out;

  // An unplugged device is not listed.
  std::string error;
  ASSERT_EQ(
      systest::RunProgram({TULMEX_DEVSIM, "--root", root_.path(), "--unplug", "usb"}, root_.path())
          .code,
      0);
  v = Json({"devices", "--json"});
  EXPECT_EQ(v["0.devices#"], "2");
  EXPECT_EQ(v["0.devices[0].transport"], Quoted("parallel"));
}

// A device ID is bytes from a device: quotes, backslashes, control bytes and bytes over 0x7f
// (alone, or making up a UTF-8 sequence) still give valid JSON, each byte the character of its
// value; the text lines escape them.
TEST_F(DevmonJsonTest, AHostileDeviceIdStillGivesValidJson) {
  StartSim({"--parallel", "lpt", "--device-id",
            "MDL:TX-300;\"q\\\\b\\x01\\x1b[2J\\x7f\\xe9\\xff\\xc3\\xa9\\x00end;"});
  auto v = Json({"devices", "--json"});
  EXPECT_EQ(
      v["0.devices[2].device_id"],
      "\"MDL:TX-300;\\\"q\\\\b\\u0001\\u001b[2J\\u007f\\u00e9\\u00ff\\u00c3\\u00a9\\u0000end;\"");
  // The match still finds it on the parallel port.
  EXPECT_EQ(Json({"status", "--json", "--usb-only"}, 0)["0.devices#"], "2");

  const Outcome text = Run({"devices"});
  EXPECT_NE(
      text.out.find("device ID MDL:TX-300;\"q\\b\\x01\\x1b[2J\\x7f\\xe9\\xff\\xc3\\xa9\\x00end;\n"),
      std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
}

// Each of status's answers from a setup that makes it: the device and a free port, a client
// holding the port, the device unplugged, no host at all.
TEST_F(DevmonJsonTest, StatusTellsEachSetupByItsExitCode) {
  {
    SCOPED_TRACE("no host");
    auto v = Json({"status", "--json"}, 4);
    EXPECT_EQ(v["0.status"], Quoted("no-host"));
    EXPECT_EQ(v["0.host"], "false");
    EXPECT_NE(v["0.host_error"], "null");
    EXPECT_EQ(Run({"status"}).code, 4);
  }
  StartSim();
  {
    SCOPED_TRACE("idle");
    auto v = Json({"status", "--json"}, 0);
    EXPECT_EQ(v["0.status"], Quoted("idle"));
    EXPECT_EQ(v["0.port.held"], "false");
    EXPECT_EQ(v["0.port.driver_owner"], Quoted("NOT"));
    EXPECT_EQ(v["0.devices#"], "4");
    EXPECT_EQ(Run({"status"}).code, 0);
  }
  // The full acquire is seen in the record and the contention driver, the light-weight one in
  // the record alone.
  for (const char* acquire : {"acquire", "acquire16"}) {
    SCOPED_TRACE(std::string("held by ") + acquire);
    Child holder;
    ASSERT_TRUE(StartDevmon(&holder, {"port", acquire, "scan", "--hold", "60000"}));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line));
    auto v = Json({"status", "--json"}, 1);
    EXPECT_EQ(v["0.status"], Quoted("held"));
    EXPECT_EQ(v["0.port.owner"], "32");
    EXPECT_EQ(v["0.port.owner_name"], Quoted("OWNER_SCAN"));
    EXPECT_EQ(Run({"status"}).code, 1);
    holder.Signal(SIGINT);
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_EQ(Run({"status"}).code, 0);
  }
  {
    SCOPED_TRACE("absent");
    ASSERT_EQ(systest::RunProgram({TULMEX_DEVSIM, "--root", root_.path(), "--unplug", "all"},
                                  root_.path())
                  .code,
              0);
    auto v = Json({"status", "--json"}, 3);
    EXPECT_EQ(v["0.status"], Quoted("absent"));
    EXPECT_EQ(v["0.devices#"], "0");
    EXPECT_EQ(Run({"status"}).code, 3);
    // A device the host does not serve is absent too.
    EXPECT_EQ(Run({"status", "--vid", "1234"}).code, 3);
  }
}

TEST_F(DevmonJsonTest, StateGivesEveryFieldAsValueAndText) {
  StartSim();
  Child holder;
  ASSERT_TRUE(StartDevmon(&holder, {"port", "acquire", "print", "--hold", "60000"}));
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  auto v = Json({"state", "--json"});
  EXPECT_TRUE(std::regex_match(v["0.time"], kIsoTime)) << v["0.time"];
  EXPECT_EQ(v["0.in_use"], "true");
  EXPECT_EQ(v["0.loaded_by#"], "2");
  EXPECT_EQ(v["0.record.m_portex.value"], "16");
  EXPECT_EQ(v["0.record.m_portex.text"], Quoted("16 (OWNER_PRINT)"));
  EXPECT_EQ(v["0.record.m_aquirecount.value"], "1");
  EXPECT_EQ(v["0.record.m_pollinterval.text"], Quoted("1000 ms"));
  EXPECT_EQ(v["0.driver_owner"], Quoted("PRINT"));
  holder.Signal(SIGINT);
  EXPECT_EQ(holder.Finish(), 0);
}

// One object a step, with the bytes read and, where a result is an error code, its name.
TEST_F(DevmonJsonTest, DeviceGivesOneObjectAStep) {
  StartSim();
  auto v = Json(
      {"device", "--json", "open", "2", "3", "write", "\\x1b@\\x80", "read", "3", "close", "3"});
  ASSERT_EQ(v.count("3.step"), 1u);
  EXPECT_EQ(v.count("4.step"), 0u);
  EXPECT_EQ(v["0.step"], Quoted("open"));
  EXPECT_EQ(v["0.result"], "1");
  EXPECT_EQ(v["1.bytes"], "3");
  EXPECT_EQ(v["2.data"], Quoted("\\u001b@\\u0080"));
  EXPECT_EQ(v["2.error"], "null");
  EXPECT_EQ(v["3.call"], Quoted("DeviceClose(3)"));
  EXPECT_TRUE(std::regex_match(v["3.time"], kIsoTime));

  // A read without a connection returns the thread's last error: named, and the step fails.
  v = Json({"device", "--json", "read", "4"}, 1);
  EXPECT_EQ(v["0.ok"], "false");
  EXPECT_NE(v["0.error.code"], "");
  EXPECT_EQ(v["0.error.code"], v["0.result"]);
  EXPECT_NE(v["0.error.name"], "null");
}

// JSON Lines as the alerts come; the explanations stay off stdout.
TEST_F(DevmonJsonTest, WatchWritesOneObjectAnAlert) {
  StartSim();
  Child watch;
  ASSERT_TRUE(StartDevmon(&watch, {"watch", "--json"}));
  std::string first, second;
  ASSERT_TRUE(watch.ReadLine(&first));
  ASSERT_TRUE(watch.ReadLine(&second));
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Finish(), 0);
  auto v = Parsed(first + "\n" + second + "\n", scratch_.path());
  ASSERT_FALSE(v.empty()) << first << "\n" << second;
  EXPECT_TRUE(std::regex_match(v["0.time"], kIsoTime)) << v["0.time"];
  EXPECT_EQ(v["0.name"], Quoted("ALERT_DEVICE_PRESENT"));
  EXPECT_EQ(v["0.lparam"], "0");
  EXPECT_EQ(v["1.name"], Quoted("ALERT_REPLY_1"));
  EXPECT_EQ(v["1.lparam"], "8");
}

// Stopped by a signal, watch and device still give back what they took and write nothing but
// JSON Lines on stdout to their end: what they gave back is told on stderr, and a hold is a step
// object of its own, written as it begins, with the close of the cleanup after it.
TEST_F(DevmonJsonTest, AStoppedCommandKeepsStdoutJsonLines) {
  StartSim();
  Child watch;
  ASSERT_TRUE(StartDevmon(&watch, {"watch", "--json"}));
  std::string out, rest;
  ASSERT_TRUE(watch.ReadLine(&out));  // the first alert: the monitor runs
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Finish(systest::milliseconds(10000), &rest), 0);
  auto v = Parsed(out + "\n" + rest, scratch_.path());
  EXPECT_EQ(v["0.name"], Quoted("ALERT_DEVICE_PRESENT")) << out << "\n" << rest;

  Child device;
  ASSERT_TRUE(
      StartDevmon(&device, {"device", "--json", "open", "2", "3", "hold", "60000", "write", "x"}));
  std::string open, hold;
  ASSERT_TRUE(device.ReadLine(&open));
  ASSERT_TRUE(device.ReadLine(&hold));
  device.Signal(SIGINT);
  EXPECT_EQ(device.Finish(systest::milliseconds(10000), &rest), 1);
  v = Parsed(open + "\n" + hold + "\n" + rest, scratch_.path());
  ASSERT_FALSE(v.empty()) << open << "\n" << hold << "\n" << rest;
  EXPECT_EQ(v["1.step"], Quoted("hold"));
  EXPECT_EQ(v["1.meaning"], Quoted("holding for 60000 ms, the connection open"));
  EXPECT_EQ(v["2.call"], Quoted("DeviceClose(3)"));
  EXPECT_EQ(v["2.ok"], "true");
  EXPECT_EQ(v.count("3.step"), 0u);  // the write after the hold was not run
}

TEST(DevmonJsonParserTest, RefusesWhatIsNotJsonLines) {
  TempFolder scratch;
  // The check itself must catch the faults it is there for.
  EXPECT_TRUE(Parsed("{\"a\":\"\x01\"}\n", scratch.path()).empty());  // a raw control byte
  EXPECT_TRUE(Parsed("{\"a\":\"\xe9\"}\n", scratch.path()).empty());  // not UTF-8
  EXPECT_TRUE(Parsed("{\"a\":1}", scratch.path()).empty());           // no line end
  EXPECT_TRUE(Parsed("{\"a\":1}{\"b\":2}\n", scratch.path()).empty());
  EXPECT_EQ(Parsed("{\"a\":[1]}\n", scratch.path())["0.a#"], "1");
}

}  // namespace
