// A device host program (the simulator, or tulmex-devhost) serving a runtime folder for a test or
// bench, ended with SIGTERM or killed; and changes to a simulator while it serves.
#ifndef TULMEX_TESTS_SUPPORT_DEVSIM_PROCESS_H
#define TULMEX_TESTS_SUPPORT_DEVSIM_PROCESS_H

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
  // As Start, with at most `files` descriptors open in the host (RLIMIT_NOFILE, set in the child
  // before the exec).
  bool StartWithFiles(const std::string& devsim, const std::string& root,
                      std::vector<std::string> options, rlim_t files) {
    options.insert(options.begin(), {devsim, "--root", root});
    const std::vector<std::string> env = Environment({});
    std::vector<char*> args, envp;
    for (auto& a : options) args.push_back(a.data());
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string line;
    const bool started = child_.Run([&] {
      const rlimit limit{files, files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 126;
      execve(args[0], args.data(), envp.data());
      return 127;
    });
    if (!started || !child_.ReadLine(&line)) return false;
    running_ = true;
    return line == "ready " + root + "/devhost";
  }
  // The host's process id while it runs.
  pid_t pid() const { return child_.pid(); }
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
