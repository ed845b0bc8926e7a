// The processes of devmon demo: a child whose stdin and stdout are pipes to the demo, read a line
// at a time with a deadline, and ended with a bounded wait.
#ifndef TULMEX_TOOLS_DEVMON_DEMO_PROCESS_H
#define TULMEX_TOOLS_DEVMON_DEMO_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace devmon {

using DemoClock = std::chrono::steady_clock;

class DemoProcess {
 public:
  // Starts `program` with `args` (argv[0] is `program`). With `merge_errors` its stderr goes to
  // the same pipe as its stdout; otherwise it writes to the demo's stderr.
  DemoProcess(const std::string& program, const std::vector<std::string>& args,
              bool merge_errors = false);
  ~DemoProcess();
  DemoProcess(const DemoProcess&) = delete;
  DemoProcess& operator=(const DemoProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Writes one line (a line feed is added). False when the process no longer reads.
  bool Send(const std::string& line);
  // The next line the process wrote, waiting until `deadline`. False when none came in time or
  // the process closed its output.
  bool ReadLine(std::string* line, DemoClock::time_point deadline);
  // Sends `signal_number` (0: none), closes the pipes, waits up to `wait_ms` for the process to
  // end and kills it when it does not. Its exit code; -1 when it was ended by a signal.
  int Finish(int signal_number, int wait_ms);

 private:
  void ClosePipes();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Runs `program` with `args` to its end (at most `wait_ms`); *output gets what it wrote on stdout
// and stderr. Its exit code, -1 when it did not start or end well.
int RunToEnd(const std::string& program, const std::vector<std::string>& args, int wait_ms,
             std::string* output);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_DEMO_PROCESS_H
