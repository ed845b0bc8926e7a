// A device host program (the simulator, or tulmex-devhost) serving a runtime folder for a test or
// bench, ended with SIGTERM or killed; and changes to a simulator while it serves.
#ifndef TULMEX_TESTS_SUPPORT_DEVSIM_PROCESS_H
#define TULMEX_TESTS_SUPPORT_DEVSIM_PROCESS_H

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace systest {

class DevsimProcess {
 public:
  // Starts the host program `devsim` on `root` with `options`; true once it says it serves. May be
  // called again once it has ended.
  bool Start(const std::string& devsim, const std::string& root, std::vector<std::string> options) {
    options.insert(options.begin(), {devsim, "--root", root});
    std::string line;
    if (!child_.Start(options, Environment({})) || !child_.ReadLine(&line)) return false;
    running_ = true;
    return line == "ready " + root + "/devhost";
  }
  // Ends it with SIGTERM and returns its exit status; 0 when it does not run.
  int Stop() {
    if (!running_) return 0;
    running_ = false;
    child_.Signal(SIGTERM);
    return child_.Finish();
  }
  // Ends it with SIGKILL, whatever it is doing.
  void Kill() {
    running_ = false;
    child_.Kill();
  }

 private:
  Child child_;
  bool running_ = false;
};

// Changes the simulator `devsim` serving `root` with its options (--set, --unplug, --plug ...);
// true when it took them.
inline bool ChangeDevsim(const std::string& devsim, const std::string& root,
                         const std::vector<std::string>& options) {
  std::vector<std::string> argv = {devsim, "--root", root};
  argv.insert(argv.end(), options.begin(), options.end());
  Child change;
  return change.Start(argv, Environment({})) && change.Finish() == 0;
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_DEVSIM_PROCESS_H
