// Starting the test programs' helper processes and collecting what they report.
#ifndef TULMEX_TESTS_WIN32_CHILD_PROCESS_H
#define TULMEX_TESTS_WIN32_CHILD_PROCESS_H

#include <string>

namespace wintest {

// The path of `file_name` in the folder of this program, quoted for a command line.
std::string ProgramBeside(const char* file_name);

// Runs a command line (the quoted program path first) and waits for the process to end. Its
// standard error goes where this process's goes; its standard output into `output` when that is
// given, else where this process's goes. Returns the exit code, or -1 when the process could not
// be started.
long RunChild(const std::string& command_line, std::string* output = nullptr);

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_CHILD_PROCESS_H
