/*
 * Starts helper processes and lets the tests talk to them. RunChild blocks until its process ends
 * and can collect the output, while ChildProcess leaves it running beside the test. The two sides
 * signal each other through events found by name. A version set for a program is read from the
 * registry at its start, so it must be written before the process is made.
 */
#include "child_process.h"

#include <cstring>
#include <vector>

namespace wintest {

std::string ProgramBeside(const char* file_name) {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  // A path that does not fit is reported with the full buffer size, so that length is treated like
  // a failure and leaves the path empty.
  std::string path(self, length < sizeof self ? length : 0);
  // Keeps the text up to the last separator. With none, npos + 1 wraps to 0 and everything is
  // erased, leaving the bare file name.
  path.erase(path.find_last_of("\\/") + 1);
  return "\"" + path + file_name + "\"";
}

long RunChild(const std::string& command_line, std::string* output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (output != nullptr) {
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return -1;
    // The pipe was made with both ends inheritable; the child should get only the end it writes
    // to.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output != nullptr ? write_end : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // CreateProcessA takes a writable command line, hence the copy with its own NUL.
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  if (write_end != nullptr) CloseHandle(write_end);  // the child holds the only writer now
  if (!started) {
    if (read_end != nullptr) CloseHandle(read_end);
    return -1;
  }
  if (output != nullptr) {
    output->clear();
    char buffer[512];
    DWORD n = 0;
    // Reads before waiting for the exit: a child that filled the pipe would block in its write and
    // never end. The loop stops once the last write handle is closed, which is why this process
    // closed its own first.
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
      output->append(buffer, n);
    CloseHandle(read_end);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(code);
}

ChildProcess::ChildProcess(const std::string& command_line) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return;
  CloseHandle(process.hThread);
  process_ = process.hProcess;
}

ChildProcess::~ChildProcess() {
  if (process_ == nullptr) return;
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) Kill();
  CloseHandle(process_);
}

long ChildProcess::Wait(DWORD milliseconds) {
  if (process_ == nullptr || WaitForSingleObject(process_, milliseconds) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<long>(code);
}

void ChildProcess::Kill() {
  if (process_ == nullptr) return;
  // A later Wait returns 99 for a process ended here. TerminateProcess does not wait for the end,
  // so the next line does.
  TerminateProcess(process_, 99);
  WaitForSingleObject(process_, INFINITE);
}

// The handle is made from name_, which works because name_ is declared first and so initialised
// first. The event starts unset and, once set, stays set for every waiter.
NamedEvent::NamedEvent(const std::string& stem)
    : name_(stem + "-" + std::to_string(GetCurrentProcessId())),
      handle_(CreateEventA(nullptr, TRUE, FALSE, name_.c_str())) {}

NamedEvent::~NamedEvent() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

bool NamedEvent::Wait(DWORD milliseconds) const {
  return handle_ != nullptr && WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

void NamedEvent::Set() const {
  if (handle_ != nullptr) SetEvent(handle_);
}

bool SetNamedEvent(const char* name) {
  // Opens and never creates, so a wrong name gives false instead of a new event nobody waits for.
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr) return false;
  const bool set = SetEvent(event) != 0;
  CloseHandle(event);
  return set;
}

namespace {

std::string AppDefaultsKey(const char* file_name) {
  return std::string("Software\\Wine\\AppDefaults\\") + file_name;
}

}  // namespace

bool SetProgramVersion(const char* file_name, const char* version) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, AppDefaultsKey(file_name).c_str(), 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  // The size of a REG_SZ value includes its NUL: "winxp" is stored as 6 bytes.
  const LONG rc = RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                                 std::strlen(version) + 1);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// Removes the program's whole key, so other values kept under it go as well.
void ClearProgramVersion(const char* file_name) {
  RegDeleteKeyA(HKEY_CURRENT_USER, AppDefaultsKey(file_name).c_str());
}

}  // namespace wintest
