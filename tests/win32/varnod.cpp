/*
 * Talks to the port driver's device and manages kernel driver services through the service control
 * manager. Owner queries and settings share one request that opens and closes the device each
 * time. Each service function opens its own manager handle, so one call affects the next only
 * through what Windows keeps about the service. Starting and stopping go on after the call that
 * asks for them, so the state is polled every 10 ms, at most 500 times.
 */
#include "varnod.h"

#include <cstring>
#include <vector>

namespace wintest {
namespace {

// Sends the text with its terminating null, so "AA" goes out as 3 bytes. Text over 9 characters is
// cut, as `in` must keep its last zero. The reply may fill all 10 bytes and then has no null. If
// the device does not open, `reply` is left unset.
bool Exchange(const char* request, char (&reply)[10]) {
  HANDLE device = CreateFileA("\\\\.\\VARNODC", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  char in[10] = {};
  std::strncpy(in, request, sizeof in - 1);
  std::memset(reply, 0, sizeof reply);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, kIoctlPortOwner, in, std::strlen(in) + 1, reply,
                                  sizeof reply, &returned, nullptr);
  CloseHandle(device);
  return ok != 0;
}

// Closes the manager on every return path; the handle is null when the open failed, so users check
// it first.
struct Manager {
  SC_HANDLE handle = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ~Manager() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
};

// Null when the service cannot be created, also when the name is already registered. The caller
// closes the handle.
SC_HANDLE Register(SC_HANDLE manager, const char* name, const std::string& path) {
  return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                        nullptr, nullptr, nullptr);
}

// A failed query gives 0, which is no service state, so it never passes for stopped or running.
DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

}  // namespace

bool QueryDriverOwner(std::string* owner) {
  char reply[10];
  if (!Exchange("AA", reply)) return false;
  // strnlen stops at the end of the array when the reply has no null. On failure `owner` keeps its
  // old value.
  owner->assign(reply, strnlen(reply, sizeof reply));
  return true;
}

bool SetDriverOwner(const char* name) {
  char ignored[10];
  return Exchange(name, ignored);
}

ServiceFacts AsTheLibraryRegisters(const char* name, const std::string& path, DWORD state) {
  ServiceFacts facts;
  facts.exists = true;
  facts.type = SERVICE_KERNEL_DRIVER;
  // Register uses SERVICE_DEMAND_START instead, so a service made by these helpers does not
  // compare equal to these facts.
  facts.start_type = SERVICE_AUTO_START;
  facts.error_control = SERVICE_ERROR_NORMAL;
  facts.state = state;
  facts.path = path;
  facts.display_name = name;
  return facts;
}

bool operator==(const ServiceFacts& a, const ServiceFacts& b) {
  return a.exists == b.exists && a.type == b.type && a.start_type == b.start_type &&
         a.error_control == b.error_control && a.state == b.state && a.path == b.path &&
         a.display_name == b.display_name;
}

std::ostream& operator<<(std::ostream& os, const ServiceFacts& facts) {
  if (!facts.exists) return os << "no such service";
  return os << "type " << facts.type << ", start type " << facts.start_type << ", error control "
            << facts.error_control << ", state " << facts.state << ", path \"" << facts.path
            << "\", display name \"" << facts.display_name << "\"";
}

ServiceFacts QueryService(const char* name) {
  ServiceFacts facts;
  Manager manager;
  if (manager.handle == nullptr) return facts;
  SC_HANDLE service = OpenServiceA(manager.handle, name, SERVICE_ALL_ACCESS);
  if (service == nullptr) return facts;
  facts.exists = true;
  DWORD needed = 0;
  // The first call only asks for the size, which includes the strings the structure points to.
  // They live in `buffer`, so they are copied out before it goes.
  QueryServiceConfigA(service, nullptr, 0, &needed);
  std::vector<char> buffer(needed + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (needed != 0 && QueryServiceConfigA(service, config, needed, &needed)) {
    facts.type = config->dwServiceType;
    facts.start_type = config->dwStartType;
    facts.error_control = config->dwErrorControl;
    if (config->lpBinaryPathName != nullptr) facts.path = config->lpBinaryPathName;
    if (config->lpDisplayName != nullptr) facts.display_name = config->lpDisplayName;
  }
  facts.state = StateOf(service);
  CloseServiceHandle(service);
  return facts;
}

bool RemoveService(const char* name) {
  Manager manager;
  if (manager.handle == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager.handle, name, SERVICE_ALL_ACCESS);
  // A service that is already missing counts as removed; another error does not.
  if (service == nullptr) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS status{};
  if (StateOf(service) != SERVICE_STOPPED) ControlService(service, SERVICE_CONTROL_STOP, &status);
  for (int i = 0; i < 500 && StateOf(service) != SERVICE_STOPPED; ++i) Sleep(10);
  DeleteService(service);
  // DeleteService only marks the service, which goes when its last handle is closed. This one must
  // be closed before the reopening below can tell whether it is gone.
  CloseServiceHandle(service);
  service = OpenServiceA(manager.handle, name, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    CloseServiceHandle(service);
    return false;
  }
  return true;
}

bool RegisterDriverService(const char* name, const std::string& path) {
  Manager manager;
  if (manager.handle == nullptr) return false;
  SC_HANDLE service = Register(manager.handle, name, path);
  if (service == nullptr) return false;
  const bool stopped = StateOf(service) == SERVICE_STOPPED;
  CloseServiceHandle(service);
  return stopped;
}

bool RunDriverService(const char* name, const std::string& path) {
  Manager manager;
  if (manager.handle == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager.handle, name, SERVICE_ALL_ACCESS);
  // `path` matters only for a new service: one already registered keeps its own.
  if (service == nullptr) service = Register(manager.handle, name, path);
  if (service == nullptr) return false;
  if (StateOf(service) != SERVICE_RUNNING) StartServiceA(service, 0, nullptr);
  for (int i = 0; i < 500 && StateOf(service) != SERVICE_RUNNING; ++i) Sleep(10);
  // The state decides, not the result of StartServiceA.
  const bool running = StateOf(service) == SERVICE_RUNNING;
  CloseServiceHandle(service);
  return running;
}

std::string SystemDirectory() {
  char buffer[MAX_PATH];
  const UINT length = GetSystemDirectoryA(buffer, sizeof buffer);
  // When the buffer is too small the length returned is the size needed, so that case gives an
  // empty string, as a failure does.
  return std::string(buffer, length < sizeof buffer ? length : 0);
}

namespace {

std::string BuiltDriver(const char* variable) {
  char buffer[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA(variable, buffer, sizeof buffer);
  // Empty when the variable is unset or its value does not fit.
  std::string path(buffer, length < sizeof buffer ? length : 0);
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

std::string BuiltPortDriver() { return BuiltDriver("TULMEX_WINE_PORT_DRIVER"); }

std::string BuiltEcpDriver() { return BuiltDriver("TULMEX_WINE_ECP_DRIVER"); }

}  // namespace wintest
