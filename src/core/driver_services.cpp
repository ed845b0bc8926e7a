#include "core/driver_services.h"

#include <cstring>

#include "core/debug_text.h"
#include "platform/platform.h"

namespace tmx {
namespace {

struct DriverService {
  const char* name;         // service name and display name
  const char* file;         // the driver's file below the system directory
  const char* first_text;   // written first on every call
  DWORD check_interval_ms;  // sleep before each check of the wait for it to run
};

constexpr DriverService kEcpDriver = {"Quendal", "\\Drivers\\Quendal.sys", "Quendal install\n",
                                      1000};
constexpr DriverService kPortDriver = {"VARNOD", "\\Drivers\\VARNOD.sys",
                                       "Port Contetion Driver install\n", 100};

constexpr UINT kDriverPathSize = 128;

// Interrogates the service. The first check reads the state in the status whatever the call
// returned (an interrogation may fail and still report the state it found; one that reports none
// leaves the zeroed record, not running); the checks of the wait need a call that succeeded.
bool IsRunning(SC_HANDLE service, bool answer_needed) {
  SERVICE_STATUS status;
  std::memset(&status, 0, sizeof status);
  const BOOL answered = Sys().ControlService(service, SERVICE_CONTROL_INTERROGATE, &status);
  return (answered != 0 || !answer_needed) && status.dwCurrentState == SERVICE_RUNNING;
}

// The system directory followed by the driver's file, in `path`; false when they do not fit in
// it with their NUL, or the directory cannot be read.
bool DriverPath(const char* file, char (&path)[kDriverPathSize]) {
  const UINT length = Sys().GetSystemDirectoryA(path, kDriverPathSize);
  const size_t file_length = std::strlen(file);
  if (length == 0 || length >= kDriverPathSize || length + file_length + 1 > kDriverPathSize)
    return false;
  std::memcpy(path + length, file, file_length + 1);
  return true;
}

SC_HANDLE CreateDriverService(SC_HANDLE manager, const DriverService& driver) {
  char path[kDriverPathSize];
  if (!DriverPath(driver.file, path)) return nullptr;
  return Sys().CreateServiceA(manager, driver.name, driver.name, SERVICE_ALL_ACCESS,
                              SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Install(const DriverService& driver) {
  DebugText(driver.first_text);
  SC_HANDLE manager = Sys().OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    DebugText("QRX :: OpenSCManager Error!\n");
    return;
  }
  SC_HANDLE service = Sys().OpenServiceA(manager, driver.name, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    // Another process may have created it a moment earlier: that creation fails and ends here.
    service = CreateDriverService(manager, driver);
    if (service == nullptr) {
      Sys().CloseServiceHandle(manager);
      return;
    }
  }
  if (!IsRunning(service, false)) {
    if (!Sys().StartServiceA(service, 0, nullptr)) DebugText("Could not start Error \n");
    for (int check = 0; check < 10; ++check) {
      Sys().Sleep(driver.check_interval_ms);
      if (IsRunning(service, true)) break;
    }
  }
  Sys().CloseServiceHandle(service);
  Sys().CloseServiceHandle(manager);
}

}  // namespace

void InstallEcpDriver() { Install(kEcpDriver); }
void InstallPortDriver() { Install(kPortDriver); }

}  // namespace tmx
