// The command loop of the test programs that a system test drives through their standard input.
#ifndef TULMEX_TESTS_SYSTEM_COMMAND_LOOP_H
#define TULMEX_TESTS_SYSTEM_COMMAND_LOOP_H

#include <iostream>
#include <sstream>
#include <string>

namespace systest {

// Writes "ready", then answers each line of the standard input with one line, until "exit" or the
// end of the input. `run(command, rest_of_line, &answer)` answers a command; false when it knows
// none.
template <typename Run>
void ServeCommands(Run run) {
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, answer;
    in >> command;
    if (command == "exit") break;
    if (!run(command, in, &answer)) answer = "error unknown command " + command;
    std::cout << answer << std::endl;
  }
}

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_COMMAND_LOOP_H
