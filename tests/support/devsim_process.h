// The simulator program serving a runtime folder for a test or bench, ended with SIGTERM.
#ifndef TULMEX_TESTS_SUPPORT_DEVSIM_PROCESS_H
#define TULMEX_TESTS_SUPPORT_DEVSIM_PROCESS_H

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace systest {

class DevsimProcess {
 public:
  // Starts the simulator `devsim` on `root` with `options`; true once it says it serves.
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

 private:
  Child child_;
  bool running_ = false;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_DEVSIM_PROCESS_H
