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

// A manual-reset event of this process, named "STEM-PID" so that runs side by side keep apart,
// for its helper processes to set or wait for by name. Closed as the object goes.
class NamedEvent {
 public:
  explicit NamedEvent(const std::string& stem);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  const std::string& name() const { return name_; }
  HANDLE handle() const { return handle_; }
  // True when the event is set within `milliseconds`.
  bool Wait(DWORD milliseconds) const;
  void Set() const;

 private:
  std::string name_;
  HANDLE handle_;
};

// Sets the event `name` that another process made; false when there is none by that name or it
// cannot be set.
bool SetNamedEvent(const char* name);

// The Windows version that Wine reports to the program `file_name` ("tulmex_usb_client.exe") at
// its next start: "winxp", "nt40", "win95", ... (the value "Version" of
// HKCU\Software\Wine\AppDefaults\FILE_NAME). False when the registry refuses it.
bool SetProgramVersion(const char* file_name, const char* version);
// Lets the program see the prefix's own version again.
void ClearProgramVersion(const char* file_name);

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_CHILD_PROCESS_H
