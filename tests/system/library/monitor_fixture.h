// The fixture of the status monitor tests: the simulator program serving a fresh runtime
// folder, changed while it serves, and client processes on it: the status host probe
// (monitor_probe.cpp), clients of libtulmex.so (monitor_client.cpp, client.cpp). Every wait is
// bounded; none is a sleep.
#ifndef TULMEX_TESTS_SYSTEM_LIBRARY_MONITOR_FIXTURE_H
#define TULMEX_TESTS_SYSTEM_LIBRARY_MONITOR_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/alert_answers.h"
#include "tests/support/child_process.h"
#include "tests/support/devsim_process.h"
#include "tests/support/host_questions.h"
#include "tests/support/library_client.h"
#include "tests/support/temp_folder.h"

namespace systest {

constexpr const char* kStatusProbe = TULMEX_MONITOR_PROBE;
constexpr const char* kMonitorClient = TULMEX_SYSTEM_CLIENT;
constexpr const char* kSystemClient = TULMEX_SYSTEM_CLIENT;

class MonitorTest : public ::testing::Test {
 protected:
  void TearDown() override { StopDevsim(); }

  bool StartDevsim(std::vector<std::string> options) {
    return devsim_.Start(TULMEX_DEVSIM, root_.path(), std::move(options));
  }
  void StopDevsim() { EXPECT_EQ(devsim_.Stop(), 0) << "tulmex-devsim did not end well"; }
  // Changes the running simulator (tulmex-devsim --set, --unplug, --plug); true when it took them.
  bool Change(const std::vector<std::string>& args) {
    return ChangeDevsim(TULMEX_DEVSIM, root_.path(), args);
  }
  std::string Ask(const std::string& question) { return AskHost(root_.path(), question); }
  // Waits until the simulator's answer to `question` is `answer`; false when it is not in time.
  bool Await(const std::string& question, const std::string& answer) {
    return AwaitAnswer(root_.path(), question, answer);
  }

  // A client on the folder for the Windows version `winver`, with its debug texts in a file of
  // its own, modules from the resolver's build folder (and `module_path` before it), and `env`.
  std::unique_ptr<Child> StartClient(const std::string& program, const std::string& winver,
                                     const std::string& name,
                                     const std::map<std::string, std::string>& env = {},
                                     const std::string& module_path = "") {
    return StartLibraryClient(
        program, root_.path(), name, winver,
        (module_path.empty() ? "" : module_path + ":") + std::string(TULMEX_MODULE_DIR), env);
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

#endif  // TULMEX_TESTS_SYSTEM_LIBRARY_MONITOR_FIXTURE_H
