// A client process of the status monitor tests, linked against libtulmex.so and tulmex-host:
// runs the commands of monitor_commands.h that a test writes on its input, one a line, and
// answers each with one line. It writes "ready" once it runs; "exit" ends it.
#include <sstream>
#include <string>

#include "tests/support/command_loop.h"
#include "tests/support/monitor_commands.h"

int main() {
  systest::MonitorCommands commands;
  systest::ServeCommands([&](const std::string& command, std::istringstream& in,
                             std::string* answer) { return commands.Run(command, in, answer); });
  return 0;
}
