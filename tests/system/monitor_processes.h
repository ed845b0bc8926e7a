// The processes of the status monitor tests: the simulator program serving a fresh runtime
// folder, changed while it serves, and client processes on it: the status host probe
// (monitor_probe.cpp), clients of libtulmex.so (monitor_client.cpp, client.cpp). Every wait is
// bounded; none is a sleep.
#ifndef TULMEX_TESTS_SYSTEM_MONITOR_PROCESSES_H
#define TULMEX_TESTS_SYSTEM_MONITOR_PROCESSES_H

#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devhost/device_host.h"
#include "tests/support/child_process.h"
#include "tests/support/devsim_process.h"
#include "tests/support/temp_folder.h"

namespace systest {

constexpr const char* kStatusProbe = TULMEX_MONITOR_PROBE;
constexpr const char* kMonitorClient = TULMEX_MONITOR_CLIENT;
constexpr const char* kSystemClient = TULMEX_SYSTEM_CLIENT;

// The alert messages as the clients write them (monitor_commands.h).
inline std::string Hex(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}
inline std::string Present(uint32_t lparam = 0) { return "1008/" + Hex(lparam); }
inline std::string Absent() { return "1009/0"; }
inline std::string Reply1(uint32_t lparam) { return "1002/" + Hex(lparam); }
inline std::string Reply2(uint32_t lparam) { return "1003/" + Hex(lparam); }
inline std::string Reply3(uint32_t lparam) { return "1018/" + Hex(lparam); }

// One pass of the polling thread as the probe logs it: its wait, then what it posted.
inline std::string Pass(int wait_ms, const std::vector<std::string>& posts = {}) {
  std::string out = std::to_string(wait_ms) + ":";
  for (size_t i = 0; i < posts.size(); ++i) out += (i == 0 ? "" : ",") + posts[i];
  return out;
}
// The probe's answer to "passes N" for these passes in order.
inline std::string Passes(const std::vector<std::string>& passes) {
  std::string out = "ok";
  for (const std::string& p : passes) out += " " + p;
  return out;
}
inline std::vector<std::string> Times(int n, const std::string& pass) {
  return std::vector<std::string>(static_cast<size_t>(n), pass);
}

class MonitorTest : public ::testing::Test {
 protected:
  void TearDown() override { StopDevsim(); }

  bool StartDevsim(std::vector<std::string> options) {
    return devsim_.Start(TULMEX_DEVSIM, root_.path(), std::move(options));
  }
  void StopDevsim() { EXPECT_EQ(devsim_.Stop(), 0) << "tulmex-devsim did not end well"; }
  // Changes the running simulator (tulmex-devsim --set, --unplug, --plug); true when it took them.
  bool Change(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TULMEX_DEVSIM, "--root", root_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child change;
    return change.Start(argv, Environment({})) && change.Finish() == 0;
  }
  std::string Ask(const std::string& question) {
    std::string answer, error;
    return tmx::devhost::AskDeviceHost(root_.path(), question, &answer, &error) ? answer
                                                                                : "(" + error + ")";
  }
  // Waits until the simulator's answer to `question` is `answer`; false when it is not in time.
  bool Await(const std::string& question, const std::string& answer) {
    const auto deadline = Clock::now() + milliseconds(10000);
    while (Ask(question) != answer) {
      if (Clock::now() > deadline) return false;
      sched_yield();
    }
    return true;
  }

  // A client on the folder for the Windows version `winver`, with its debug texts in a file of
  // its own, modules from the resolver's build folder (and `module_path` before it), and `env`.
  std::unique_ptr<Child> StartClient(const std::string& program, const std::string& winver,
                                     const std::string& name,
                                     const std::map<std::string, std::string>& env = {},
                                     const std::string& module_path = "") {
    auto child = std::make_unique<Child>();
    std::map<std::string, std::string> settings = {
        {"TULMEX_ROOT", root_.path()},
        {"TULMEX_WINVER", winver},
        {"TULMEX_WOW64", "0"},
        {"TULMEX_MODULE_PATH",
         (module_path.empty() ? "" : module_path + ":") + std::string(TULMEX_MODULE_DIR)},
        {"TULMEX_DEBUG", root_.path() + "/debug-" + name}};
    for (const auto& [key, value] : env) settings[key] = value;
    std::string line;
    if (!child->Start({program}, Environment(settings))) {
      ADD_FAILURE() << name << " did not start";
    } else if (program != kSystemClient && (!child->ReadLine(&line) || line != "ready")) {
      ADD_FAILURE() << name << " did not start: " << line;
    }
    return child;
  }

  // A status host (the probe) with its window registered, DeviceCheck made with `check` ("VID
  // PID USBONLY MATCH") and its polling thread started.
  std::unique_ptr<Child> StartStatusHost(const std::string& winver, const std::string& check,
                                         const std::string& name = "host") {
    auto host = StartClient(kStatusProbe, winver, name);
    if (HasFailure()) return host;
    EXPECT_EQ(host->Ask("window").rfind("ok ", 0), 0u);
    EXPECT_EQ(host->Ask("register").rfind("ok ", 0), 0u);
    host->Ask("check " + check);
    EXPECT_EQ(host->Ask("start"), "ok 1");
    return host;
  }

  TempFolder root_;
  systest::DevsimProcess devsim_;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_MONITOR_PROCESSES_H
