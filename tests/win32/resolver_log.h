// The resolver module morlept.dll as the tests drive it: the description of the USB devices it
// finds (TULMEX_SIM_USB) and the file in which it records each call (TULMEX_SIM_USB_LOG).
#ifndef TULMEX_TESTS_WIN32_RESOLVER_LOG_H
#define TULMEX_TESTS_WIN32_RESOLVER_LOG_H

#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

namespace wintest {

class Resolver {
 public:
  // Describes the devices (null: none) and starts an empty record of the calls.
  explicit Resolver(const char* description) {
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    log_ =
        std::string(folder) + "tulmex-resolver-" + std::to_string(GetCurrentProcessId()) + ".log";
    DeleteFileA(log_.c_str());
    SetEnvironmentVariableA("TULMEX_SIM_USB", description);
    SetEnvironmentVariableA("TULMEX_SIM_USB_LOG", log_.c_str());
  }
  ~Resolver() {
    SetEnvironmentVariableA("TULMEX_SIM_USB", nullptr);
    SetEnvironmentVariableA("TULMEX_SIM_USB_LOG", nullptr);
    DeleteFileA(log_.c_str());
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // One line for each call of "Control", in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream file(log_);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_;
};

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_RESOLVER_LOG_H
