// devmon's long commands stopped by SIGINT, SIGTERM and SIGHUP give back what they took, and the
// port commands say what becomes of a grant; against a running tulmex-devsim, with a client that
// keeps the library loaded so that the record outlives each devmon.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/devsim_process.h"
#include "tests/support/host_questions.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

using systest::AskHost;
using systest::Child;
using systest::Client;
using systest::Clock;
using systest::Env;
using systest::LookAt;
using systest::milliseconds;
using systest::TempFolder;

constexpr uint8_t kMonitor = 0xAA;

uint8_t Owner(const std::string& root) {
  const systest::Look look = LookAt(root);
  return look.record ? look.record->portex : 0xFF;
}

class DevmonStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start(TULMEX_DEVSIM, root_.path(), {}));
    // The record lives as long as this client: what a devmon leaves in it stays to be seen.
    client_ = std::make_unique<Client>(root_.path());
    const std::string window = client_->Ask("window");
    ASSERT_EQ(window.rfind("ok ", 0), 0u) << window;
    window_ = std::stoul(window.substr(3), nullptr, 16);
    ASSERT_EQ(client_->Ask("register"), "ok 0");
  }
  void TearDown() override {
    client_.reset();
    EXPECT_EQ(sim_.Stop(), 0);
  }
  bool StartDevmon(Child* child, const std::vector<std::string>& args, const Env& env = {}) const {
    std::vector<std::string> argv = {DEVMON};
    argv.insert(argv.end(), args.begin(), args.end());
    Env all = env;
    all.emplace("TULMEX_MODULE_PATH", TULMEX_MODULE_DIR);
    return child->Start(argv, systest::ClientEnvironment(root_.path(), all));
  }
  // devmon run to its end; its stderr in *error, apart from its stdout.
  systest::RunResult Devmon(const std::vector<std::string>& args, const Env& env,
                            std::string* error) const {
    const std::string err = root_.path() + ".stderr";
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"" + err + "\"",
                                     DEVMON};
    argv.insert(argv.end(), args.begin(), args.end());
    Env all = env;
    all.emplace("TULMEX_MODULE_PATH", TULMEX_MODULE_DIR);
    systest::RunResult r = systest::RunProgram(argv, root_.path(), all);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    *error = text.str();
    std::filesystem::remove(err);
    return r;
  }

  TempFolder root_;
  systest::DevsimProcess sim_;
  std::unique_ptr<Client> client_;
  uintptr_t window_ = 0;
};

// Each long command, once it says it holds what it took, is stopped by each signal (and by two
// in a row, the second landing while the first is being answered). Within a second it has given
// back the port and closed the connection at the host (the watch: once its polling thread has
// ended); once it has ended, the record holds nothing of it: no owner, no polling thread, no
// registration of its window, whose socket is gone.
TEST_F(DevmonStopTest, EachLongCommandGivesBackWhatItTookOnEachSignal) {
  const struct {
    std::vector<std::string> args;
    const char* holding;  // the start of the line that says the command holds what it took
    const char* handles;  // device handles open at the host while it holds; null: not looked at
    std::vector<std::string> gave_back;  // what the stopped command prints, in this order
    int code;                            // the exit code once stopped
    uint8_t held;                        // the record's owner while it holds, before the signal
    bool takes_window;                   // the command registers a window of its own
  } commands[] = {
      {{"scan-job", "--hold", "60000"},
       "  hold     holding for 60000 ms, the connection open",
       "2",
       {"  cleanup  DeviceClose(3): 1", "7 release  PortRelease(2 scan): released"},
       1,
       32,
       false},
      {{"device", "open", "2", "3", "hold", "60000", "write", "x"},
       "holding for 60000 ms, the connection open",
       "2",
       {"DeviceClose(3): 1"},
       1,
       kMonitor,
       false},
      {{"port", "acquire", "print", "--hold", "60000"},
       "keeping the library loaded",
       "0",
       {"stopped: PortRelease(16 (OWNER_PRINT)): released"},
       0,
       16,
       false},
      {{"port", "acquire16", "scan", "--hold", "60000"},
       "keeping the library loaded",
       "0",
       {"stopped: PortRelease16 with 32 (OWNER_SCAN): released"},
       0,
       32,
       false},
      {{"watch"},
       "a polling thread runs",
       nullptr,
       {"stopped by ", "unregisterAlet("},
       0,
       kMonitor,
       true},
      {{"register", "--hold", "60000"},
       "keeping the window",
       "0",
       {"stopped by ", "unregisterAlet("},
       0,
       kMonitor,
       true},
  };
  const std::vector<std::vector<int>> signal_sets = {
      {SIGINT}, {SIGTERM}, {SIGHUP}, {SIGINT, SIGTERM}};
  for (const auto& c : commands) {
    for (const std::vector<int>& signals : signal_sets) {
      SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + ", signal " +
                   std::to_string(signals[0]) + (signals.size() > 1 ? " twice" : ""));
      // The client's window is the registered one, whatever the command before left.
      const std::string registered = client_->Ask("register");
      ASSERT_TRUE(registered == "ok 0" || registered == "ok 170") << registered;
      Child devmon;
      ASSERT_TRUE(StartDevmon(&devmon, c.args));
      std::string out, line;
      uintptr_t window = 0;
      do {
        ASSERT_TRUE(devmon.ReadLine(&line)) << out;
        out += line + "\n";
        std::smatch m;
        if (std::regex_search(line, m, std::regex("^registerAlet\\(0x([0-9a-f]+)\\)")))
          window = std::stoul(m[1], nullptr, 16);
      } while (line.rfind(c.holding, 0) != 0);
      EXPECT_EQ(Owner(root_.path()), c.held);
      if (c.handles != nullptr) {
        EXPECT_EQ(AskHost(root_.path(), "handles"), c.handles);
      }
      if (c.takes_window) {
        ASSERT_NE(window, 0u) << out;
        EXPECT_EQ(LookAt(root_.path()).record->alertwnd, window);
      }

      // What it gives back is said once done, in order, within a second of the signal (the
      // watch first waits for its polling thread to end its interval).
      for (const int s : signals) devmon.Signal(s);
      const auto deadline =
          Clock::now() + milliseconds(c.takes_window && c.handles == nullptr ? 10000 : 1000);
      size_t at = out.size();
      for (const std::string& said : c.gave_back) {
        size_t found;
        while ((found = out.find(said, at)) == std::string::npos) {
          const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
          ASSERT_TRUE(devmon.ReadLine(&line, left)) << "no " << said << " in time\n" << out;
          out += line + "\n";
        }
        at = found + said.size();
      }
      const uint8_t owner = Owner(root_.path());
      EXPECT_TRUE(owner == 0 || owner == kMonitor) << int(owner);
      EXPECT_EQ(AskHost(root_.path(), "owner"), "NOT");
      if (c.handles != nullptr) {
        EXPECT_EQ(AskHost(root_.path(), "handles"), "0");
      }

      std::string rest;
      EXPECT_EQ(devmon.Finish(milliseconds(10000), &rest), c.code) << out << rest;
      EXPECT_EQ(AskHost(root_.path(), "handles"), "0");
      const systest::Look look = LookAt(root_.path());
      ASSERT_TRUE(look.record);
      EXPECT_EQ(look.record->threadrun, 0);
      EXPECT_EQ(look.record->aquirecount, 0);
      if (c.takes_window) {
        // It unregistered its own window (the client's registration was replaced by it).
        EXPECT_EQ(look.record->alertwnd, 0u);
        EXPECT_EQ(look.record->portex, 0);
        EXPECT_FALSE(std::filesystem::exists(systest::WindowPath(root_.path(), window)));
      } else {
        EXPECT_EQ(look.record->alertwnd, window_);
        EXPECT_EQ(look.record->portex, kMonitor);
      }
    }
  }
}

// A watch stopped before its monitor started still removes the window it made, and does not take
// away a registration that is no longer its own.
TEST_F(DevmonStopTest, AWatchLeavesAWindowRegisteredSinceAlone) {
  Child devmon;
  ASSERT_TRUE(StartDevmon(&devmon, {"watch"}));
  std::string line;
  do {
    ASSERT_TRUE(devmon.ReadLine(&line));
  } while (line.rfind("a polling thread runs", 0) != 0);
  ASSERT_EQ(client_->Ask("register"), "ok 170");  // the client's window replaces the watch's
  devmon.Signal(SIGTERM);
  std::string rest;
  EXPECT_EQ(devmon.Finish(milliseconds(10000), &rest), 0);
  EXPECT_NE(rest.find("was no longer registered"), std::string::npos) << rest;
  const systest::Look look = LookAt(root_.path());
  EXPECT_EQ(look.record->alertwnd, window_);
  EXPECT_EQ(look.record->portex, kMonitor);
}

// Without --hold a grant is not kept by the program: each says what becomes of it, and a release
// that finds nothing held says so instead of naming OWNER_NONE as the holder.
TEST_F(DevmonStopTest, AGrantWithoutHoldSaysWhereItGoesAndAReleaseWhatItFound) {
  const Env xp = {{"TULMEX_WINVER", "xp"}};
  std::string error;

  // Another process has the library loaded: the record keeps the owner after the program.
  systest::RunResult r = Devmon({"port", "acquire", "scan"}, xp, &error);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(error,
            "devmon: the grant outlives this program in the record while 1 other process has "
            "the library loaded: the port stays held by 32 (OWNER_SCAN) until devmon port "
            "release 32\n");
  r = Devmon({"port", "release", "print"}, xp, &error);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "PortRelease(16 (OWNER_PRINT)): refused\nthe port is held: record: 32 (OWNER_SCAN)\n");
  r = Devmon({"port", "release", "scan"}, xp, &error);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Owner(root_.path()), kMonitor);
  // Nothing is held now: a release says there was nothing to give back.
  r = Devmon({"port", "release", "scan"}, xp, &error);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "PortRelease(32 (OWNER_SCAN)): refused\n"
            "the port is not held, there is nothing to give back: record: 170 (OWNER_MONITOR)\n");

  // The light-weight grant, the same way.
  r = Devmon({"port", "acquire16", "wia"}, xp, &error);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(error.find("held by 33 (OWNER_WIA) until devmon port release16 33"), std::string::npos)
      << error;
  EXPECT_EQ(Devmon({"port", "release16", "wia"}, xp, &error).code, 0);

  // Alone, the grant goes with the program from the record, but the contention driver keeps it.
  client_.reset();
  r = Devmon({"port", "acquire", "scan"}, {}, &error);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(error,
            "devmon: the grant ends with this program in the record: no other process has the "
            "library loaded, so the record returns to its load values (port free) now\n"
            "devmon: the contention driver keeps the owner after this program: other owners are "
            "refused until devmon port release 32\n");
  EXPECT_EQ(AskHost(root_.path(), "owner"), "SCAN");
  EXPECT_EQ(Devmon({"port", "acquire", "print"}, {}, &error).code, 1);
  EXPECT_EQ(Devmon({"port", "release", "32"}, {}, &error).code, 0);
  EXPECT_EQ(AskHost(root_.path(), "owner"), "NOT");
}

// Every call that may wait says what it waits for and its bound, from what the connection is and
// what the steps before set, and then how long it took.
TEST_F(DevmonStopTest, WaitLinesSayWhatTheyWaitForTheirBoundAndTheTimeTaken) {
  std::string error;
  const systest::RunResult r =
      Devmon({"device", "open",    "0",     "3",     "write",
              "x",      "timeout", "1000",  "write", std::string(5000, 'a'),
              "close",  "3",       "open",  "2",     "3",
              "write",  "x",       "close", "3",     "open",
              "3",      "0",       "write", "x",     "close",
              "0"},
             {}, &error);
  ASSERT_EQ(r.code, 0) << r.out << error;
  std::vector<std::string> lines;
  std::istringstream in(error);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string usb = " on the USB pipes (";
  const std::string cancel = ", then 2 s before a cancel), up to ";
  const std::string piece = " a piece of up to 4096 bytes" + cancel;
  const std::string retry = ", and 2 s after each failed attempt, 3 attempts at most, up to ";
  const std::string waits[] = {
      "opening the device (kind 0): waits for the USB pipes" + retry + "6 s",
      "writing 1 bytes: waits for the device to take them" + usb + "7 s" + piece + "9 s",
      "writing 5000 bytes: waits for the device to take them" + usb + "1 s" + piece + "6 s",
      "opening the device (kind 2): waits for the USB pipes, then the parallel port (1 s, and "
      "up to 10 s for the ECP driver to start, in each attempt)" +
          retry + "39 s",
      "writing 1 bytes: waits for the device to take them" + usb + "5 s" + piece + "7 s",
      "opening the device (kind 3): waits for the still-image device" + retry + "6 s",
      "writing 1 bytes: waits for the device to take them on the still-image device (5 s" + cancel +
          "7 s",
  };
  ASSERT_EQ(lines.size(), 2 * std::size(waits)) << r.out;
  for (size_t i = 0; i < std::size(waits); ++i) {
    EXPECT_EQ(lines[2 * i], "devmon: " + waits[i]);
    const std::string ended =
        "devmon: " + waits[i].substr(0, waits[i].find(':')) + ": returned after ";
    const std::string& line = lines[2 * i + 1];
    EXPECT_TRUE(line.rfind(ended, 0) == 0 &&
                std::regex_match(line.substr(ended.size()), std::regex("[0-9]+\\.[0-9]{3} s")))
        << line;
  }
}

}  // namespace
