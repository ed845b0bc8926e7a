// The simulator program's status replies and its live controls: the machine is changed while it
// serves (tulmex-devsim --set, --unplug, --plug), and what its devices answer is read from bare
// connections to its socket, as a client process's requests reach it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/default_device.h"
#include "tests/support/devsim_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/devhost_raw.h"

namespace {

namespace wire = tmx::wire;
using systest::Child;
using systest::Frame;
using systest::RawClient;

const std::string kControl = systest::kUsbPath;
constexpr const char* kLpt = "LPT1";
constexpr const char* kEcp = "\\\\.\\Quendal1";
constexpr const char* kStillImage = "\\\\.\\USBSCAN0";
const std::string kWritePipe = std::string(kControl) + "\\PIPE00";
const std::string kReadPipe = std::string(kControl) + "\\PIPE01";
constexpr uint32_t kStatusQuery = 0x22003C;
constexpr uint32_t kLptDeviceId = 17;
constexpr uint32_t kEcpIdSize = 0x160010;
constexpr uint32_t kEcpId = 0x16000C;
constexpr uint32_t kEcpSetMode = 0x182004;
constexpr uint32_t kReadWrite = 0xC0000000;
constexpr uint32_t kNotConnected = 1167;
const std::string kDefaultId = systest::kDefaultDeviceId;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out.empty() ? "-" : out;
}

// What a request was answered: "ok HEX" (the bytes it returned), or "error E".
std::string Outcome(uint32_t ok, uint32_t error, const std::vector<uint8_t>& bytes) {
  return ok == 1 ? "ok " + Hex(bytes) : "error " + std::to_string(error);
}

// One process's connection to the simulator: the requests of the library as frames.
class Connection {
 public:
  explicit Connection(const std::string& root) : raw_(root + "/" + wire::kSocketName) {}
  bool connected() const { return raw_.connected(); }

  // The handle, or 0; *error receives the answer's error.
  uint32_t Open(const std::string& path, uint32_t share, uint32_t* error = nullptr) {
    wire::Writer w(++id_, wire::kOpen);
    w.Text(path).U32(kReadWrite).U32(share).U32(3).U32(0);
    Frame f;
    if (!raw_.Call(w, &f)) return 0;
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32(), e = r.U32(), handle = r.U32();
    if (error != nullptr) *error = e;
    return ok == 1 ? handle : 0;
  }
  bool Close(uint32_t handle) {
    wire::Writer w(++id_, wire::kClose);
    w.U32(handle);
    Frame f;
    if (!raw_.Call(w, &f)) return false;
    wire::Reader r = f.Fields();
    return r.U32() == 1;
  }
  std::string Control(uint32_t handle, uint32_t code, const std::string& in = "",
                      uint32_t out_size = 256) {
    wire::Writer w(++id_, wire::kControl);
    w.U32(handle).U32(code).Bytes(in.data(), in.size()).U32(out_size);
    return Transfer(w, true);
  }
  // Sends a control request without waiting for its answer; Answer() takes it later.
  bool SendControl(uint32_t handle, uint32_t code, const std::string& in, uint32_t out_size) {
    wire::Writer w(++id_, wire::kControl);
    w.U32(handle).U32(code).Bytes(in.data(), in.size()).U32(out_size);
    return raw_.Send(w);
  }
  std::string ControlAnswer(int timeout_ms) {
    Frame f;
    if (!raw_.Receive(&f, timeout_ms)) return "(none)";
    return Fields(f, true);
  }
  std::string Read(uint32_t handle, uint32_t size) {
    wire::Writer w(++id_, wire::kRead);
    w.U32(handle).U32(size);
    return Transfer(w, false);
  }
  std::string Write(uint32_t handle, const std::string& data) {
    wire::Writer w(++id_, wire::kWrite);
    w.U32(handle).Bytes(data.data(), data.size());
    Frame f;
    if (!raw_.Call(w, &f)) return "(no answer)";
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32(), error = r.U32(), count = r.U32();
    return ok == 1 ? "ok " + std::to_string(count) : "error " + std::to_string(error);
  }
  // The path the resolver module is given for the default device, or "error E".
  std::string Resolve() {
    wire::Writer w(++id_, wire::kResolve);
    w.U32(0x7A11).U32(0x0300).Text("MDL:TX-300");
    Frame f;
    if (!raw_.Call(w, &f)) return "(no answer)";
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32(), error = r.U32();
    const std::string path = r.Text();
    return ok == 1 ? path : "error " + std::to_string(error);
  }

 private:
  std::string Transfer(wire::Writer& w, bool control) {
    Frame f;
    if (!raw_.Call(w, &f)) return "(no answer)";
    return Fields(f, control);
  }
  static std::string Fields(const Frame& f, bool control) {
    wire::Reader r = f.Fields();
    const uint32_t ok = r.U32(), error = r.U32();
    if (control) (void)r.U32();  // the count returned, which the bytes' length repeats
    return Outcome(ok, error, r.ByteVector());
  }
  RawClient raw_;
  uint32_t id_ = 0;
};

using systest::ProgramEnd;

// Runs tulmex-devsim with `args` to its end (bounded), in the test's environment.
ProgramEnd Devsim(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TULMEX_DEVSIM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return systest::RunToEnd(argv, env);
}

class DevsimControls : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  bool Start(std::vector<std::string> options) {
    return sim_.Start(TULMEX_DEVSIM, root_.path(), std::move(options));
  }
  void Stop() { EXPECT_EQ(sim_.Stop(), 0) << "tulmex-devsim did not end well"; }
  // A change to the running simulator: its exit code and what it said.
  ProgramEnd Change(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_.path()});
    return Devsim(args);
  }
  std::string Ask(const std::string& question) {
    std::string answer, error;
    return tmx::devhost::AskDeviceHost(root_.path(), question, &answer, &error) ? answer : error;
  }

  // The USB status reply on a fresh handle of the control path. Each of these helpers closes
  // its handles before it returns, so the host's handle count is exact after it.
  std::string UsbStatus() {
    Connection c(root_.path());
    const uint32_t h = c.Open(kControl, 3);
    if (h == 0) return "(no handle)";
    std::string reply =
        c.Control(h, kStatusQuery, std::string("\x1b\x2a\x00\x08\x01\x01\x00\x00", 8), 8);
    c.Close(h);
    return reply;
  }
  // A status read of 8 bytes on a fresh handle of `port`.
  std::string ParallelStatus(const char* port) {
    Connection c(root_.path());
    const uint32_t h = c.Open(port, 3);
    if (h == 0) return "(no handle)";
    std::string reply = c.Read(h, 8);
    c.Close(h);
    return reply;
  }
  // The device ID as each port form gives it: LPT1's control 17, and the ECP driver's size and ID
  // requests; "ok HEX" when all three agree, else each outcome.
  std::string DeviceId() {
    Connection c(root_.path());
    const uint32_t lpt = c.Open(kLpt, 3), ecp = c.Open(kEcp, 3);
    if (lpt == 0 || ecp == 0) return "(no handle)";
    const std::string by_lpt = c.Control(lpt, kLptDeviceId);
    const std::string size = c.Control(ecp, kEcpIdSize, "", 4);
    std::string by_ecp = c.Control(ecp, kEcpId);
    c.Close(lpt);
    c.Close(ecp);
    if (by_lpt != by_ecp) return by_lpt + " | " + size + " | " + by_ecp;
    const size_t bytes = by_ecp.rfind("ok ", 0) == 0 ? (by_ecp.size() - 3) / 2 : 0;
    const std::vector<uint8_t> le = {static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8),
                                     0, 0};
    if (size != "ok " + Hex(le)) return by_ecp + " | size " + size;
    return by_ecp;
  }

  systest::TempFolder root_;
  systest::DevsimProcess sim_;
};

std::string HexOf(const std::string& bytes) {
  return Hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Each status reply the status monitor tells apart, given when the simulator starts and changed
// while it runs; on USB and on both parallel port forms.
TEST_F(DevsimControls, StatusReplies) {
  const struct {
    const char* name;
    const char* bytes;  // BYTES text; nullptr: the request is refused
    std::string reply;  // what the request is answered
  } cases[] = {
      {"kind 1", "\\x1b\\x2a\\x00\\x08\\x01\\x01\\x00\\x08", "ok 1b2a000801010008"},
      {"kind 2", "\\x1b\\xf3\\x01\\x07\\x11\\x22\\x33\\x44", "ok 1bf3010711223344"},
      {"kind 3", "\\x1b\\x2a\\x00\\x08\\x03\\x01\\x00\\x08", "ok 1b2a000803010008"},
      {"none", "ABCDEFGH", "ok 4142434445464748"},
      {"short", "\\x1b\\xf3", "ok 1bf3"},
      {"empty", "", "ok -"},
      {"refused", nullptr, "error 31"},
  };
  for (const char* transport : {"usb", "parallel"}) {
    SCOPED_TRACE(transport);
    const std::string name = transport;
    auto read = [&] {
      if (name == "usb") return UsbStatus();
      const std::string lpt = ParallelStatus(kLpt), ecp = ParallelStatus(kEcp);
      std::string both = lpt;
      if (lpt != ecp) both.append(" | ").append(ecp);
      return both;
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> options;
      if (c.bytes != nullptr)
        options = {"--" + name + "-status", c.bytes};
      else
        options = {"--refuse-" + name + "-status"};
      ASSERT_TRUE(Start(options));
      EXPECT_EQ(read(), c.reply) << "given at the start";
      Stop();
    }
    // The same on one simulator, changed while it serves.
    ASSERT_TRUE(Start({}));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", changed");
      const ProgramEnd run = c.bytes != nullptr ? Change({"--set", "refuse-" + name + "-status=0",
                                                          "--set", name + "-status=" + c.bytes})
                                                : Change({"--set", "refuse-" + name + "-status=1"});
      ASSERT_EQ(run.code, 0) << run.output;
      EXPECT_EQ(read(), c.reply);
    }
    Stop();
  }
}

// A DEVMON status goes into the device ID so that the library's rule takes exactly those bytes
// back: the fourth-last byte of the text up to its first zero byte, and the seven after it.
TEST_F(DevsimControls, DevmonStatusInTheDeviceId) {
  const struct {
    const char* name;
    std::vector<std::string> options;  // at the start
    std::string live;                  // the same, changed while serving ("" for none)
    std::string id;                    // the device ID the ports give
    std::string status;                // the eight bytes the library's rule takes
  } cases[] = {
      {"kind 2, four bytes",
       {"--devmon-status", "\\x1b\\xf3\\x01\\x07"},
       "devmon-status=\\x1b\\xf3\\x01\\x07",
       kDefaultId + "DEVMON:\x1b\xf3\x01\x07" + std::string(1, '\0'),
       "1bf3010700000000"},
      {"eight bytes, the last three behind the terminator",
       {"--devmon-status", "\\x1b\\xf3\\x01\\x09\\x00\\x05\\x06\\x07"},
       "devmon-status=\\x1b\\xf3\\x01\\x09\\x00\\x05\\x06\\x07",
       kDefaultId + "DEVMON:\x1b\xf3\x01\x09" + std::string("\0\x05\x06\x07", 4),
       "1bf3010900050607"},
      {"an ID without ';' at its end gets one",
       {"--device-id", "MDL:TX-300", "--devmon-status", "WXYZ"},
       "",
       std::string("MDL:TX-300;DEVMON:WXYZ") + '\0',
       "5758595a00000000"},
      {"no DEVMON field", {"--devmon-status", ""}, "devmon-status=", kDefaultId, ""},
  };
  // The library's rule, on a 256-byte buffer filled from the port's answer.
  auto rule = [](const std::string& id) -> std::string {
    if (id.find("DEVMON:") == std::string::npos) return "";
    std::string buffer = id.substr(0, 256);
    buffer.resize(256, '\0');
    const size_t n = buffer.find('\0');
    if (n < 4 || n > 252) return "(not carried)";
    return HexOf(buffer.substr(n - 4, 8));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule(c.id), c.status) << "the case itself";
    ASSERT_TRUE(Start(c.options));
    EXPECT_EQ(DeviceId(), "ok " + HexOf(c.id));
    Stop();
    if (c.live.empty()) continue;
    ASSERT_TRUE(Start({"--devmon-status", "ABCD"}));
    const ProgramEnd run = Change({"--set", c.live});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(DeviceId(), "ok " + HexOf(c.id)) << "changed while serving";
    Stop();
  }
  // A new device ID keeps the DEVMON field set.
  ASSERT_TRUE(Start({"--devmon-status", "ABCD"}));
  const ProgramEnd run = Change({"--set", "device-id=MDL:TX-300;"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(DeviceId(), "ok " + HexOf(std::string("MDL:TX-300;DEVMON:ABCD") + '\0'));
}

// Statuses that a DEVMON field cannot carry are refused with a reason, at the start and while
// serving; a refused change changes nothing, not even the changes given with it.
TEST_F(DevsimControls, StatusesThatCannotBeCarriedAreRefused) {
  const std::string long_id(243, 'M');
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* reason;
  } cases[] = {
      {"three bytes", {"--devmon-status", "ABC"}, "3 bytes, 4 to 8 wanted"},
      {"nine bytes", {"--devmon-status", "ABCD\\x00EFGH"}, "9 bytes, 4 to 8 wanted"},
      {"a zero among the first four", {"--devmon-status", "\\x1b\\x2a\\x00\\x08"}, "zero byte"},
      {"kind 1 (byte 4 not zero)",
       {"--devmon-status", "\\x1b\\x2a\\x01\\x08\\x01\\x01\\x00\\x08"},
       "byte 4"},
      {"a text ending past byte 252",
       {"--device-id", long_id, "--devmon-status", "ABCD"},
       "at most 252"},
      {"a zero in the device ID", {"--device-id", "MDL\\x00X", "--devmon-status", "ABCD"}, "zero"},
      {"a USB status of nine bytes", {"--usb-status", "123456789"}, "at most 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--root", root_.path() + "/never"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramEnd run = Devsim(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
  }
  // A text that ends at byte 252 exactly is carried: 240 + ";DEVMON:" + 4 bytes.
  ASSERT_TRUE(Start({"--device-id", std::string(240, 'M'), "--devmon-status", "ABCD"}));
  EXPECT_EQ(DeviceId(), "ok " + HexOf(std::string(240, 'M') + ";DEVMON:ABCD" + '\0'));
  Stop();

  ASSERT_TRUE(Start({"--devmon-status", "ABCD", "--usb-status", "KEEP"}));
  const std::string id = DeviceId();
  for (const auto& set :
       {"devmon-status=ABC", "devmon-status=\\x1b\\x2a\\x00\\x08", "usb-status=123456789",
        "usb-status=\\q", "refuse-usb-status=yes", "no-such-setting=1", "device-id"}) {
    SCOPED_TRACE(set);
    const ProgramEnd run = Change({"--set", "usb-status=CHANGED", "--unplug", "all", "--set", set});
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("tulmex-devsim: "), std::string::npos) << run.output;
    EXPECT_EQ(UsbStatus(), "ok " + HexOf("KEEP")) << "nothing applied";
    EXPECT_EQ(DeviceId(), id);
  }
  const ProgramEnd both = Change({"--ask", "handles", "--set", "usb-status=A"});
  EXPECT_EQ(both.code, 2) << both.output;
  const ProgramEnd bad = Change({"--unplug", "printer"});
  EXPECT_NE(bad.code, 0) << bad.output;
  Stop();
  const ProgramEnd nobody = Change({"--set", "usb-status=A"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_NE(nobody.output.find("devhost"), std::string::npos) << nobody.output;
}

// Bad usage, on the command line or in a --config file, is refused before anything is served:
// one line on the error output that says why (and, for the file, where), and exit code 2. A
// simulator that should have refused and serves instead fails by its time-out.
TEST_F(DevsimControls, BadUsageIsOneLineAndExitCodeTwo) {
  const std::string never = root_.path() + "/never";
  const std::string config = root_.path() + "/sim.ini";
  const struct {
    const char* name;
    const char* file;  // the --config file's text; nullptr for no file
    std::vector<std::string> options;
    int code;
    std::string line;  // what the line holds after "tulmex-devsim: "
  } cases[] = {
      {"unknown option", nullptr, {"--bogus"}, 2, "--bogus"},
      {"option without its value", nullptr, {"--id-size"}, 2, "--id-size"},
      {"not a number", nullptr, {"--id-size", "x"}, 2, "--id-size"},
      {"negative size", nullptr, {"--id-size", "-1"}, 2, "--id-size: -1 is not a size"},
      {"size past two bytes", nullptr, {"--id-size", "65536"}, 2, "--id-size: 65536"},
      {"index past 126", nullptr, {"--still-image", "127"}, 2, "--still-image: \"127\""},
      {"negative index", nullptr, {"--still-image", "-1"}, 2, "--still-image: \"-1\""},
      {"error code too large",
       nullptr,
       {"--fail-start", "VARNOD=4294967296"},
       2,
       "--fail-start: \"VARNOD=4294967296\""},
      {"negative manager error", nullptr, {"--deny-manager=-1"}, 2, "--deny-manager: -1"},
      {"status too long",
       nullptr,
       {"--parallel-status", "123456789"},
       2,
       "--parallel-status: 9 bytes, at most 8"},
      {"unknown question",
       nullptr,
       {"--ask", "weather"},
       2,
       "--ask: \"weather\" is no question; ask owner, handles, held, witness or service NAME"},
      {"question without a name", nullptr, {"--ask", "service "}, 2, "ask owner, handles"},
      {"question, no simulator",
       nullptr,
       {"--ask", "owner"},
       1,
       "no answer from a simulator serving " + never},
      {"no such file",
       nullptr,
       {"--config", root_.path() + "/none.ini"},
       2,
       root_.path() + "/none.ini: cannot be read"},
      {"unknown key",
       "# the device\nusb = off\nbogus = 1\n",
       {},
       2,
       config + ":3: unknown name \"bogus\""},
      {"a key that is the start of one", "usb-v = 1\n", {}, 2, config + ":1: unknown name"},
      {"bad line",
       "\nusb = off\njust a line\n",
       {},
       2,
       config + ":3: \"just a line\" is not \"name = value\""},
      {"no name", " = 3\n", {}, 2, config + ":1:"},
      {"other section", "[device]\nusb = off\n", {}, 2, config + ":1: \"[device]\""},
      {"bad value", "usb = off\nparallel = sideways\n", {}, 2, config + ":2: --parallel"},
      {"bad number",
       "[default]\nid-size = abc\n",
       {},
       2,
       config + ":2: Could not convert: --id-size"},
      {"negative size", "id-size = -3\n", {}, 2, config + ":1: --id-size: -3 is not a size"},
      {"index past 126",
       "usb = off\nstill-image = 200\n",
       {},
       2,
       config + ":2: --still-image: \"200\""},
      {"bad bytes", "usb-status = \\q\n", {}, 2, config + ":1: --usb-status"},
      // The command line's value stands in place of the file's: the error is not the file's.
      {"value of the command line",
       "usb-vid = 7a11\nid-size = abc\n",
       {"--id-size", "4", "--usb-vid", "zz"},
       2,
       "--usb-vid: \"zz\" is not a hexadecimal 16-bit id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--root", never};
    if (c.file != nullptr) {
      FILE* f = std::fopen(config.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.file, f);
      std::fclose(f);
      args.insert(args.end(), {"--config", config});
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramEnd run = Devsim(args);
    EXPECT_EQ(run.code, c.code) << run.output;
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;
    EXPECT_EQ(run.output.rfind("tulmex-devsim: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    if (c.file != nullptr && c.line.rfind(config, 0) != 0) {
      EXPECT_EQ(run.output.find(config + ":"), std::string::npos) << run.output;
    }
  }
}

// The file the other options may stand in serves as they do; --version and --help end at once.
TEST_F(DevsimControls, ConfigFileVersionAndHelp) {
  const std::string config = root_.path() + "/sim.ini";
  FILE* f = std::fopen(config.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("; the machine\n[default]\n\nusb-status = FILE\nrefuse-ecp-mode = true\n", f);
  std::fclose(f);
  ASSERT_TRUE(Start({"--config", config}));
  EXPECT_EQ(UsbStatus(), "ok " + HexOf("FILE"));
  Stop();

  const ProgramEnd version = Devsim({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.output.rfind("tulmex-devsim ", 0), 0u) << version.output;
  EXPECT_EQ(version.output.find('\n'), version.output.size() - 1) << version.output;
  const ProgramEnd help = Devsim({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.output.find("Exit codes: 0"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("2 bad usage"), std::string::npos) << help.output;
}

TEST_F(DevsimControls, UsbUnplugAndPlug) {
  ASSERT_TRUE(Start({}));
  Connection before(root_.path());
  const uint32_t control = before.Open(kControl, 3);
  const uint32_t pipe = before.Open(kWritePipe, 3);
  const uint32_t still = before.Open(kStillImage, 0);
  ASSERT_TRUE(control != 0 && pipe != 0 && still != 0);
  EXPECT_EQ(before.Resolve(), kControl);

  ProgramEnd run = Change({"--unplug", "usb"});
  ASSERT_EQ(run.code, 0) << run.output;
  Connection during(root_.path());
  EXPECT_EQ(during.Resolve(), "error 2") << "the resolver finds nothing";
  for (const std::string& path :
       {std::string(kControl), kWritePipe, kReadPipe, std::string(kStillImage)}) {
    uint32_t error = 0;
    EXPECT_EQ(during.Open(path, 3, &error), 0u) << path;
    EXPECT_EQ(error, 2u) << path;
  }
  const std::string not_connected = "error " + std::to_string(kNotConnected);
  EXPECT_EQ(before.Control(control, kStatusQuery, "", 8), not_connected);
  EXPECT_EQ(before.Write(pipe, "data"), not_connected);
  EXPECT_EQ(before.Read(still, 8), not_connected);
  EXPECT_EQ(ParallelStatus(kEcp), "ok 1b2a000801010000") << "the parallel port is not touched";

  run = Change({"--plug", "usb"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(during.Resolve(), kControl);
  EXPECT_EQ(UsbStatus(), "ok 1b2a000801010000");
  EXPECT_EQ(before.Control(control, kStatusQuery, "", 8), not_connected)
      << "a handle on the device that went away stays dead";
  EXPECT_NE(during.Open(kStillImage, 0), 0u)
      << "the old exclusive handle does not hold the new device";
  EXPECT_EQ(Ask("handles"), "4") << "the dead handles stay until closed";

  // Twice the same is no error; "all" takes both transports.
  ASSERT_EQ(Change({"--unplug", "usb", "--unplug", "usb"}).code, 0);
  ASSERT_EQ(Change({"--plug", "all"}).code, 0);
  EXPECT_EQ(UsbStatus(), "ok 1b2a000801010000");
}

TEST_F(DevsimControls, ParallelUnplugAndPlug) {
  ASSERT_TRUE(Start({"--usb-status", "USB"}));
  Connection c(root_.path());
  const uint32_t ecp = c.Open(kEcp, 3);
  ASSERT_NE(ecp, 0u);
  const std::string id = DeviceId();
  ASSERT_EQ(id, "ok " + HexOf(kDefaultId));

  ProgramEnd run = Change({"--unplug", "parallel"});
  ASSERT_EQ(run.code, 0) << run.output;
  const std::string not_connected = "error " + std::to_string(kNotConnected);
  EXPECT_EQ(c.Control(ecp, kEcpIdSize, "", 4), not_connected);
  EXPECT_EQ(c.Control(ecp, kEcpId), not_connected);
  EXPECT_EQ(c.Read(ecp, 8), not_connected);
  EXPECT_EQ(c.Write(ecp, "x"), not_connected);
  EXPECT_EQ(c.Control(ecp, kEcpSetMode, std::string(1, '\x10'), 0), "ok -")
      << "the port itself answers";
  EXPECT_EQ(DeviceId(), not_connected + " | size " + not_connected)
      << "the ports open, the ID does not come";
  EXPECT_EQ(UsbStatus(), "ok " + HexOf("USB")) << "USB is not touched";

  run = Change({"--plug", "parallel"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(c.Read(ecp, 8), "ok 1b2a000801010000") << "the same handle: the port never went";
  EXPECT_EQ(DeviceId(), id);

  run = Change({"--unplug", "all"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(UsbStatus(), "(no handle)");
  EXPECT_EQ(ParallelStatus(kLpt), not_connected);
}

// A held status request waits at the device while everything else is served, and gets the
// status that holds when it is let through. The simulator ends well with a request held.
TEST_F(DevsimControls, HeldStatusRequests) {
  ASSERT_TRUE(Start({"--hold-usb-status", "--usb-status", "FIRST"}));
  Connection held(root_.path());
  const uint32_t h = held.Open(kControl, 3);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(held.SendControl(h, kStatusQuery, "", 8));
  const auto deadline = systest::Clock::now() + std::chrono::seconds(10);
  while (Ask("held") != "1" && systest::Clock::now() < deadline) sched_yield();
  ASSERT_EQ(Ask("held"), "1");

  EXPECT_EQ(ParallelStatus(kEcp), "ok 1b2a000801010000") << "other devices answer";
  Connection other(root_.path());
  const uint32_t pipe = other.Open(kWritePipe, 3);
  EXPECT_EQ(other.Write(pipe, "job"), "ok 3") << "the same USB device's pipes answer";
  ASSERT_EQ(Change({"--set", "usb-status=SECOND"}).code, 0) << "changes are taken meanwhile";
  EXPECT_EQ(held.ControlAnswer(0), "(none)") << "still held";

  const ProgramEnd run = Change({"--set", "hold-usb-status=0"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(held.ControlAnswer(10000), "ok " + HexOf("SECOND"));
  EXPECT_EQ(Ask("held"), "0");
  EXPECT_EQ(UsbStatus(), "ok " + HexOf("SECOND")) << "no longer held";

  ASSERT_EQ(Change({"--set", "hold-usb-status=1"}).code, 0);
  ASSERT_TRUE(held.SendControl(h, kStatusQuery, "", 8));
  while (Ask("held") != "1" && systest::Clock::now() < deadline) sched_yield();
  ASSERT_EQ(Ask("held"), "1");
  Stop();  // must end with the request held, and well
}

// A host whose machine takes no commands says so.
TEST(DeviceHostCommands, WithoutAHandler) {
  systest::TempFolder root;
  tmx::devhost::Machine machine;
  tmx::devhost::DeviceHost host(machine, root.path());
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  EXPECT_FALSE(tmx::devhost::CommandDeviceHost(root.path(), {"unplug usb"}, &error));
  EXPECT_EQ(error, "this host takes no commands");

  std::vector<std::string> seen;
  tmx::devhost::DeviceHost taking(machine, root.path() + "/b");
  taking.TakeCommands([&seen](const std::vector<std::string>& commands, std::string* why) {
    seen = commands;
    *why = "refused";
    return commands.size() != 2;
  });
  ASSERT_TRUE(taking.Start(&error)) << error;
  EXPECT_TRUE(tmx::devhost::CommandDeviceHost(root.path() + "/b", {"x"}, &error)) << error;
  EXPECT_FALSE(tmx::devhost::CommandDeviceHost(root.path() + "/b", {"a b", ""}, &error));
  EXPECT_EQ(error, "refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"a b", ""})) << "the texts as sent, in order";
}

// A folder the host may not serve: another user's, a link, one open to others. Both the program
// and a host in this process refuse it with the POSIX layer's one-line reason, and nothing is
// made behind a link.
TEST(DeviceHostFolder, RefusesAFolderItMayNotServe) {
  systest::TempFolder base;
  const std::string mine = base.path() + "/mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  const struct {
    const char* name;
    bool root_only;
    std::function<bool(const std::string& path)> make;
    std::string reason;
  } cases[] = {
      {"a link to a folder of ours", false,
       [&mine](const std::string& p) { return symlink(mine.c_str(), p.c_str()) == 0; },
       "a symbolic link, not a folder"},
      {"open to others", false,
       [](const std::string& p) {
         return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0777) == 0;
       },
       "mode 0777 lets other users in"},
      {"a file", false,
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         return fd >= 0 && close(fd) == 0;
       },
       "not a folder (a file or another entry is in its place)"},
      {"another user's", true,
       [](const std::string& p) {
         return mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), 65534, 65534) == 0;
       },
       "owned by uid 65534, not by this user (uid 0)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && geteuid() != 0) continue;
    const std::string path = base.path() + "/case" + std::to_string(++n);
    ASSERT_TRUE(c.make(path)) << std::strerror(errno);
    const ProgramEnd run = Devsim({"--root", path});
    EXPECT_EQ(run.code, 1);
    const std::string line = "tulmex-devsim: " + path + ": " + c.reason;
    EXPECT_EQ(run.output.rfind(line, 0), 0u) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;

    tmx::devhost::Machine machine;
    tmx::devhost::DeviceHost host(machine, path);
    std::string error;
    EXPECT_FALSE(host.Start(&error));
    EXPECT_EQ(error.rfind(path + ": " + c.reason, 0), 0u) << error;
  }
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(mine, ignored)) << "nothing made behind the link";
}

}  // namespace
