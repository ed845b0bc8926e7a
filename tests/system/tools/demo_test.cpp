// devmon demo run as a new user runs it, checked from outside: the alerts its status host's
// window received and when, the owner each client saw after its calls, the bytes the simulator
// received and sent (its trace), the quick-scan file, and that the demo's folder is gone unless
// kept. The demo runs in real time (its status monitor polls once a second), so each run is
// started once and its outcome shared by the checks of a group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A run of the demo takes some 20 s; this bounds a demo that hangs.
constexpr int kDemoLimitMs = 120000;

using systest::TempFolder;
using DemoRun = systest::ProgramEnd;

// Runs devmon demo (the program `devmon`) with `args`, its temporary folders in `scratch` and no
// TULMEX_ROOT of ours.
DemoRun RunDemo(const std::string& scratch, const std::vector<std::string>& args,
                const std::string& devmon = DEVMON) {
  std::vector<std::string> argv = {devmon, "demo"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto env = systest::ChangedEnvironment({{"TULMEX_ROOT", std::nullopt},
                                                {"TULMEX_DEBUG", std::nullopt},
                                                {"TMPDIR", scratch},
                                                {"XDG_RUNTIME_DIR", scratch}});
  return systest::RunToEnd(argv, env, systest::Errors::kWithOutput,
                           std::chrono::milliseconds(kDemoLimitMs));
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The demo's record (<root>/demo.log) read back by step.
struct AlertSeen {
  long long at_us;  // when the status host received it (CLOCK_MONOTONIC, microseconds)
  std::string name;
  long lparam;
};
struct OwnerSeen {
  long long before_us, after_us;
  std::string client;
  int owner;
  std::string call;
};
struct StepSeen {
  long long begun_us = 0;
  std::string name;
  std::vector<AlertSeen> alerts;  // those received from the step's beginning to the next one's
  std::vector<OwnerSeen> owners;
  std::vector<std::string> failures;
};

std::vector<StepSeen> Steps(const std::vector<std::string>& log) {
  std::vector<StepSeen> steps;
  std::vector<AlertSeen> alerts;
  for (const std::string& line : log) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "step") {
      StepSeen s;
      in >> s.begun_us;
      std::getline(in >> std::ws, s.name);
      steps.push_back(s);
    } else if (kind == "alert") {
      AlertSeen a{};
      in >> a.at_us >> a.name >> a.lparam;
      alerts.push_back(a);
    } else if (steps.empty()) {
      continue;
    } else if (kind == "owner") {
      OwnerSeen o{};
      in >> o.before_us >> o.after_us >> o.client >> o.owner;
      std::getline(in >> std::ws, o.call);
      steps.back().owners.push_back(o);
    } else if (kind == "failed") {
      steps.back().failures.push_back(line);
    }
  }
  // The demo may read an alert after the step that caused it has ended; the status host's time
  // of receipt tells the step.
  for (const AlertSeen& a : alerts) {
    StepSeen* in = nullptr;
    for (StepSeen& s : steps)
      if (s.begun_us <= a.at_us) in = &s;
    if (in != nullptr) in->alerts.push_back(a);
  }
  return steps;
}

// The demo, kept: one run for every check of the group.
class KeptDemo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempFolder;
    run_ = new DemoRun(RunDemo(scratch_->path(), {"--keep"}));
    root_ = new std::string;
    for (const auto& entry : fs::directory_iterator(scratch_->path()))
      if (entry.path().filename().string().rfind("tulmex-demo.", 0) == 0)
        *root_ = entry.path().string();
    steps_ = new std::vector<StepSeen>(Steps(Lines(*root_ + "/demo.log")));
  }
  static void TearDownTestSuite() {
    delete steps_;
    delete root_;
    delete run_;
    delete scratch_;
  }

  static const StepSeen& StepNamed(const std::string& name) {
    for (const StepSeen& s : *steps_)
      if (s.name == name) return s;
    static const StepSeen none;
    ADD_FAILURE() << "no step " << name << " in the demo's record";
    return none;
  }
  static TempFolder* scratch_;
  static DemoRun* run_;
  static std::string* root_;
  static std::vector<StepSeen>* steps_;
};
TempFolder* KeptDemo::scratch_ = nullptr;
DemoRun* KeptDemo::run_ = nullptr;
std::string* KeptDemo::root_ = nullptr;
std::vector<StepSeen>* KeptDemo::steps_ = nullptr;

TEST_F(KeptDemo, EveryStepBehavesAndTheFolderIsKept) {
  EXPECT_EQ(run_->code, 0) << run_->output;
  ASSERT_FALSE(root_->empty()) << run_->output;
  EXPECT_NE(run_->output.find("the runtime folder is kept: " + *root_), std::string::npos);
  EXPECT_NE(run_->output.find("every step behaved as designed"), std::string::npos) << run_->output;
  std::vector<std::string> names;
  for (const StepSeen& s : *steps_) {
    names.push_back(s.name);
    EXPECT_TRUE(s.failures.empty()) << s.failures[0];
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"simulator", "status host", "scan job", "print job",
                                      "status change", "unplug", "plug", "quick scan", "end"}));
}

// The alerts that mark each step, in the order the steps made them, each of them new in its step:
// the status byte of the second kind only after the change, the device missing only once
// unplugged, the quick-scan notice only from QuickScan.
TEST_F(KeptDemo, TheWindowReceivesTheAlertsOfEachStepInOrder) {
  struct Mark {
    const char* step;
    const char* name;
    long lparam;  // -1: any
  };
  const Mark marks[] = {
      {"status host", "ALERT_DEVICE_PRESENT", 0}, {"status host", "ALERT_REPLY_1", 8},
      {"scan job", "ALERT_DEVICE_PRESENT", 0},    {"status change", "ALERT_REPLY_2", 7},
      {"unplug", "ALERT_DEVICE_ABSENT", 0},       {"plug", "ALERT_DEVICE_PRESENT", -1},
      {"quick scan", "ALERT_REPLY_1", 0x999},
  };
  for (const Mark& m : marks) {
    const StepSeen& step = StepNamed(m.step);
    bool found = false;
    for (const AlertSeen& a : step.alerts)
      found = found || (a.name == m.name && (m.lparam < 0 || a.lparam == m.lparam));
    EXPECT_TRUE(found) << m.step << ": no " << m.name << " " << m.lparam;
  }
  // What must not come before its cause.
  auto seen_before = [&](const std::string& step, const std::string& name, long lparam) {
    for (const StepSeen& s : *steps_) {
      if (s.name == step) return false;
      for (const AlertSeen& a : s.alerts)
        if (a.name == name && (lparam < 0 || a.lparam == lparam)) return true;
    }
    return false;
  };
  EXPECT_FALSE(seen_before("status change", "ALERT_REPLY_2", -1));
  EXPECT_FALSE(seen_before("unplug", "ALERT_DEVICE_ABSENT", -1));
  EXPECT_FALSE(seen_before("quick scan", "ALERT_REPLY_1", 0x999));
  // Once unplugged, the device is not reported found until it is plugged in again.
  const std::vector<AlertSeen>& unplugged = StepNamed("unplug").alerts;
  for (size_t i = 0; i < unplugged.size(); ++i) {
    if (unplugged[i].name != "ALERT_DEVICE_ABSENT") continue;
    for (size_t j = i + 1; j < unplugged.size(); ++j)
      EXPECT_NE(unplugged[j].name, "ALERT_DEVICE_PRESENT");
  }
}

TEST_F(KeptDemo, NoAlertArrivesWhileTheScanClientHoldsThePort) {
  const StepSeen& step = StepNamed("scan job");
  ASSERT_EQ(step.owners.size(), 2u);
  const OwnerSeen& taken = step.owners[0];
  const OwnerSeen& given = step.owners[1];
  EXPECT_EQ(taken.call, "acquire 2");
  EXPECT_EQ(given.call, "release 2");
  // Held for longer than a poll interval, so that a cycle would have shown.
  EXPECT_GT(given.before_us - taken.after_us, 1500 * 1000LL);
  // A cycle already running when the port was taken may post just after.
  for (const AlertSeen& a : step.alerts)
    EXPECT_FALSE(a.at_us > taken.after_us + 150 * 1000LL && a.at_us < given.before_us)
        << a.name << " at " << a.at_us << ", the port held from " << taken.after_us << " to "
        << given.before_us;
  // The cycles go on once the port is given back.
  bool after = false;
  for (const AlertSeen& a : step.alerts) after = after || a.at_us > given.after_us;
  EXPECT_TRUE(after);
}

TEST_F(KeptDemo, EachClientSeesTheOwnerItsCallsLeave) {
  auto owners = [&](const std::string& step) {
    std::vector<std::string> out;
    for (const OwnerSeen& o : StepNamed(step).owners)
      out.push_back(o.client + " " + o.call + " -> " + std::to_string(o.owner));
    return out;
  };
  EXPECT_EQ(owners("scan job"),
            (std::vector<std::string>{"scan acquire 2 -> 32", "scan release 2 -> 170"}));
  // The second print acquire is granted on top of the first; the scan acquire between is
  // refused and leaves print the owner; the port is idle only after the second release.
  // After the first release one print acquire is still out: the record reads free, but the
  // scan acquire is refused and takes the contention driver's USEPT into the record.
  EXPECT_EQ(owners("print job"),
            (std::vector<std::string>{"print acquire 1 -> 16", "print acquire 1 -> 16",
                                      "scan acquire 2 -> 16", "print release 1 -> 0",
                                      "scan acquire 2 -> 5", "print release 1 -> 170"}));
}

// The simulator's trace, in order: the scan client's command went out on the USB pipes and its
// echo came back; a status request answered the changed status; the unplugged printer failed
// its requests with ERROR_DEVICE_NOT_CONNECTED; once plugged in, the changed status again.
TEST_F(KeptDemo, TheSimulatorTracesTheScanJobTheStatusAndTheUnplug) {
  const std::vector<std::string> trace = Lines(*root_ + "/devsim.trace");
  const char* const usb = "trace \\\\.\\usb#vid_7a11&pid_0300#sim";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {std::string(usb) + "\\PIPE00 write 1b5343414e0d", "-> ok 6"},
      {std::string(usb) + "\\PIPE01 read 6", "-> ok 1b5343414e0d"},
      {std::string(usb) + " control 0022003c", "-> ok 1bf30107"},
      {"", "-> error 1167"},
      {std::string(usb) + " control 0022003c", "-> ok 1bf30107"},
  };
  size_t at = 0;
  for (const auto& [request, outcome] : expected) {
    while (at < trace.size() &&
           !(trace[at].rfind(request, 0) == 0 && trace[at].size() >= outcome.size() &&
             trace[at].compare(trace[at].size() - outcome.size(), outcome.size(), outcome) == 0))
      ++at;
    ASSERT_LT(at, trace.size()) << "no \"" << request << " ... " << outcome << "\" in order";
    ++at;
  }
  // The scan command was sent once: the monitor's cycles send status requests only.
  size_t writes = 0;
  for (const std::string& t : trace) writes += t.find(" write ") != std::string::npos;
  EXPECT_EQ(writes, 1u);
}

TEST_F(KeptDemo, QuickScanWritesItsFileInTheDemosDataFolder) {
  const std::vector<std::string> ini = Lines(*root_ + "/data/ZAQ/DEMO/scanopt.ini");
  auto has = [&](const std::string& line) {
    for (const std::string& l : ini)
      if (l == line) return true;
    return false;
  };
  EXPECT_TRUE(has("[QScan]"));
  EXPECT_TRUE(has("PATH=" + *root_ + "/scans"));
  EXPECT_TRUE(has("SAVEFORMAT=4"));
}

TEST(DemoTest, WithoutKeepNothingIsLeftBehind) {
  TempFolder scratch;
  const DemoRun run = RunDemo(scratch.path(), {});
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("Summary:"), std::string::npos) << run.output;
  // Only devmon's own default runtime folder (of the demo process itself) is left.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"tulmex"});
}

// A devmon with neither a build tree nor an install around it names what it looked for and
// where, and fails before it makes its runtime folder.
TEST(DemoTest, WithoutTheSimulatorItSaysWhatIsMissing) {
  TempFolder scratch;
  const fs::path lone = fs::path(scratch.path()) / "tools" / "devmon" / "devmon";
  fs::create_directories(lone.parent_path());
  fs::copy_file(DEVMON, lone);
  const DemoRun run = RunDemo(scratch.path(), {}, lone.string());
  EXPECT_EQ(run.code, 1) << run.output;
  const std::string& at = scratch.path();
  EXPECT_EQ(run.output,
            "devmon demo: cannot find tulmex-devsim, libmorlept.so and liblorvenic.so: "
            "looked in " +
                at + " (a build tree) and in " + at + "/tools/devmon, " + at +
                "/tools/" DEVMON_INSTALL_LIBDIR "/" TULMEX_MODULE_SUBDIR " and " + at +
                "/tools/" DEVMON_INSTALL_LIBDIR "/tulmex-sim (an install)\n");
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    EXPECT_NE(entry.path().filename().string().rfind("tulmex-demo.", 0), 0u) << entry.path();
}

}  // namespace
