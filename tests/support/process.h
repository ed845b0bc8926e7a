// The library's client processes for the system tests: clients that load the library and answer
// commands over pipes, programs run to their end on a runtime folder, and a look at the shared
// record. The test process itself never loads the library, so it is never one of the record's
// users. Every wait is bounded; none is a sleep.
#ifndef TULMEX_TESTS_SUPPORT_PROCESS_H
#define TULMEX_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace systest {

// How long a process may take to answer, or to end once asked.
constexpr int kTimeoutMs = 10000;

// The environment of a client: this process's, with TULMEX_ROOT the given folder and TULMEX_DEBUG
// removed (texts go to the debug socket), then `env` applied.
std::vector<std::string> ClientEnvironment(const std::string& root, const Env& env);

// One client process (tests/system/client.cpp), started with fork and exec.
class Client {
 public:
  explicit Client(const std::string& root, const Env& env = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends a command without waiting for the answer (see Answer).
  void Send(const std::string& command);
  // The next answer line; "" (with a test failure) when none comes in time.
  std::string Answer();
  std::string Ask(const std::string& command) {
    Send(command);
    return Answer();
  }
  // Ask, for a command answered "ok N": N (decimal, or hexadecimal with `hex`); -1 (with a test
  // failure) for any other answer.
  int64_t AskNumber(const std::string& command, bool hex = false);

  // Ends the process the ordinary way and waits until it is gone.
  void Exit();
  // Kills it with SIGKILL, whatever it is doing, and waits until it is gone.
  void Kill();

 private:
  void Reap(int status);

  Child child_;
  pid_t pid_ = -1;
};

// Runs a program to its end with the environment of a client; its exit code (-1 when it did not
// end in time, or ended on a signal) and what it wrote on stdout.
struct RunResult {
  int code;
  std::string out;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& root,
                     const Env& env = {});

// The shared record of a runtime folder as the test process sees it, field by field.
struct Record {
  int32_t threadrun, pollenable, stopreq, selfthread, portfree, connmode, pollbusy, osclass,
      aquirecount;
  uint8_t portex;
  uint32_t pollinterval;
  uintptr_t alertwnd, usbscan;
};
struct Look {
  bool in_use = false;
  std::vector<long> users;  // process ids, in increasing order
  std::optional<Record> record;
};
Look LookAt(const std::string& root);

// The paths of the runtime folder that the tests check by name.
std::string WindowPath(const std::string& root, uintptr_t handle);

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_PROCESS_H
