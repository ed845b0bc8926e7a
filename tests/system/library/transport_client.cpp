// A client process of the transport tests, linked against libtulmex.so: runs the device commands
// of transport_commands.h that a test writes on its input, one a line, and answers each with one
// line. It writes "ready" once it runs (the library is loaded by then); "exit" ends it.
#include <sstream>
#include <string>

#include "tests/support/command_loop.h"
#include "tests/support/transport_commands.h"

int main() {
  systest::DeviceCommands commands;
  systest::ServeCommands([&](const std::string& command, std::istringstream& in,
                             std::string* answer) { return commands.Run(command, in, answer); });
  return 0;
}
