// The command run under the testbed: its environment (the umockdev preload library, the control
// socket), its start and its end.
#pragma once

#include <string>
#include <vector>

namespace testbed {

// Set while the testbed runs itself under the preload library; not passed on to the command.
constexpr const char* kPreloadedVariable = "TULMEX_TESTBED_PRELOADED";

struct ChildOptions {
  std::vector<std::string> argv;
  std::string preload;       // the umockdev preload library, put first in LD_PRELOAD
  std::string control_path;  // exported as TULMEX_TESTBED_CONTROL
  std::string root;          // the testbed's folder, exported as TULMEX_TESTBED_ROOT
                             // (and this process's id as TULMEX_TESTBED_PID)
};

// Runs the command and waits for it; SIGINT, SIGTERM and SIGHUP sent to the testbed go on to it.
// Returns its exit status, 128 + N when signal N ended it, 127 (with *error) when it could not
// be started.
//
// As root, the command runs without the capabilities that override file permissions, so that a
// device node without access rights refuses it as it would refuse a user.
int RunChild(const ChildOptions& options, std::string* error);

}  // namespace testbed
