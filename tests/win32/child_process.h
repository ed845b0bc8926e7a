// Starting the test programs' helper processes and collecting what they report.
#ifndef TULMEX_TESTS_WIN32_CHILD_PROCESS_H
#define TULMEX_TESTS_WIN32_CHILD_PROCESS_H

#include <windows.h>

#include <string>

namespace wintest {

// The path of `file_name` in the folder of this program, quoted for a command line.
std::string ProgramBeside(const char* file_name);

// Runs a command line (the quoted program path first) and waits for the process to end. Its
// standard error goes where this process's goes; its standard output into `output` when that is
// given, else where this process's goes. Returns the exit code, or -1 when the process could not
// be started.
long RunChild(const std::string& command_line, std::string* output = nullptr);

// A helper process that runs beside the test, its standard output and error going where this
// process's go. Ended, when it still runs, as the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::string& command_line);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  // Waits up to `milliseconds` for the process to end: its exit code, or -1 when it still runs
  // (or never started).
  long Wait(DWORD milliseconds);
  // Ends the process at once, as a kill would, and waits for it to be gone.
  void Kill();

 private:
  HANDLE process_ = nullptr;
};

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_CHILD_PROCESS_H
