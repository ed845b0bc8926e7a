// A client process of the status monitor tests, linked against libtulmex.so and tulmex-host:
// runs the commands of monitor_commands.h that a test writes on its input, one a line, and
// answers each with one line. It writes "ready" once it runs; "exit" ends it.
#include <iostream>
#include <sstream>
#include <string>

#include "tests/system/monitor_commands.h"

int main() {
  systest::MonitorCommands commands;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, answer;
    in >> command;
    if (command == "exit") break;
    if (!commands.Run(command, in, &answer)) answer = "error unknown command " + command;
    std::cout << answer << std::endl;
  }
  return 0;
}
