// The service control manager of the test host, answered by the simulated service table.
#include "platform/testhost/host_state.h"

namespace tmx::testhost {
namespace {

// Service handles are told apart from device handles by their own range.
SC_HANDLE ToService(uint32_t n) { return reinterpret_cast<SC_HANDLE>(uintptr_t{n} * 4 + 0x80000); }
// Undoes ToService: 3 becomes 0x8000c and comes back as 3. Null, a misaligned value or one below
// the range, such as a device handle with a small number, gives 0, which the callers pass on for
// the service table to judge.
uint32_t FromService(SC_HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  return v >= 0x80000 && v % 4 == 0 ? static_cast<uint32_t>((v - 0x80000) / 4) : 0;
}

devhost::ServiceTable& Services() { return TheMachine().Services(); }

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) {
  if (Enter(call::OpenSCManagerA, {Text(machine), Text(database), Num(access)})) return nullptr;
  if (H().no_manager) {
    t_last_error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  DWORD error = 0;
  const uint32_t h = Services().OpenManager(access, &error);
  if (h == 0) t_last_error = error;
  return h != 0 ? ToService(h) : nullptr;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) {
  if (Enter(call::OpenServiceA, {Text(name), Num(access)})) return nullptr;
  DWORD error = 0;
  const uint32_t h = Services().OpenService(FromService(manager), Text(name), access, &error);
  if (h == 0) t_last_error = error;
  return h != 0 ? ToService(h) : nullptr;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name,
                         DWORD access, DWORD type, DWORD start_type, DWORD error_control,
                         const char* binary_path, const char* load_order_group, DWORD* tag,
                         const char* dependencies, const char* account, const char* password) {
  if (Enter(call::CreateServiceA,
            {Text(name), Text(display_name), Num(access), Num(type), Num(start_type),
             Num(error_control), Text(binary_path), Text(load_order_group), Ptr(tag),
             Text(dependencies), Text(account), Text(password)}))
    return nullptr;
  devhost::Service service;
  service.name = Text(name);
  service.display_name = Text(display_name);
  service.path = Text(binary_path);
  service.type = type;
  service.start_type = start_type;
  service.error_control = error_control;
  DWORD error = 0;
  const uint32_t h = Services().CreateService(FromService(manager), service, access, &error);
  if (h == 0) t_last_error = error;
  return h != 0 ? ToService(h) : nullptr;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (Enter(call::ControlService, {Num(control)})) {
    // A stopped service answers with a status that says so.
    if (t_last_error == ERROR_SERVICE_NOT_ACTIVE && status != nullptr)
      status->dwCurrentState = SERVICE_STOPPED;
    return 0;
  }
  if (control != SERVICE_CONTROL_INTERROGATE || status == nullptr) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  DWORD state = 0, error = 0;
  const bool ok = Services().Interrogate(FromService(service), &state, &error);
  if (state != 0) status->dwCurrentState = state;
  if (!ok) t_last_error = error;
  return ok ? 1 : 0;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** /*argv*/) {
  if (Enter(call::StartServiceA, {Num(argc)})) return 0;
  DWORD error = 0;
  if (!Services().Start(FromService(service), &error)) {
    t_last_error = error;
    return 0;
  }
  return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (Enter(call::CloseServiceHandle, {})) return 0;
  DWORD error = 0;
  if (!Services().Close(FromService(handle), &error)) {
    t_last_error = error;
    return 0;
  }
  return 1;
}

UINT GetSystemDirectoryA(char* buffer, UINT size) {
  if (Enter(call::GetSystemDirectoryA, {Num(size)})) return 0;
  const std::string& dir = TheMachine().SystemDirectory();
  if (buffer == nullptr || dir.size() + 1 > size) return static_cast<UINT>(dir.size() + 1);
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return static_cast<UINT>(dir.size());
}

}  // namespace tmx::testhost
