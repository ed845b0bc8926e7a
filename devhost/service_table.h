// The service table of the device host's service control manager: kernel driver services that are
// created, interrogated and started by name.
#ifndef TULMEX_DEVHOST_SERVICE_TABLE_H
#define TULMEX_DEVHOST_SERVICE_TABLE_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "devhost/device_model.h"

namespace tmx::devhost {

constexpr DWORD kServiceStopped = 1;
constexpr DWORD kServiceStartPending = 2;
constexpr DWORD kServiceRunning = 4;

struct Service {
  std::string name, display_name, path;
  DWORD type = 1, start_type = 2, error_control = 1;
  DWORD state = kServiceStopped;
  // After a start, how many interrogations still answer "start pending" before it runs.
  int pending_checks = 0;
  // A start fails with this error (0: starts).
  DWORD start_error = 0;
};

class ServiceTable {
 public:
  // The manager refuses to open with this error (0: it opens), as for a caller without rights.
  void DenyManager(DWORD error);
  // Driver files that exist; a service whose path names none of them does not start.
  void AddDriverFile(const std::string& path);
  // Registers a service as an earlier installation left it.
  void Install(const Service& service);
  // A service told to fail its starts, or to stay "start pending" for `checks` interrogations.
  void FailStart(const std::string& name, DWORD error);
  void DelayStart(const std::string& name, int checks);
  // Runs when a service reaches the running state (a driver's device appears).
  void OnRunning(std::function<void(const std::string& name)> hook);

  // The calls, each returning a handle (non-zero) or a result, with *error on failure.
  uint32_t OpenManager(DWORD access, DWORD* error);
  uint32_t OpenService(uint32_t manager, const std::string& name, DWORD access, DWORD* error);
  uint32_t CreateService(uint32_t manager, const Service& service, DWORD access, DWORD* error);
  // Interrogation: running answers TRUE with its state; a stopped service answers FALSE with
  // ERROR_SERVICE_NOT_ACTIVE; a start pending one FALSE with ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
  bool Interrogate(uint32_t service, DWORD* state, DWORD* error);
  bool Start(uint32_t service, DWORD* error);
  bool Close(uint32_t handle, DWORD* error);

  bool Find(const std::string& name, Service* service) const;
  size_t OpenHandles() const;

 private:
  Service* ByHandle(uint32_t handle);
  void Running(Service& service);

  mutable std::mutex mu_;
  DWORD deny_manager_ = 0;
  std::set<std::string> driver_files_;
  std::map<std::string, Service> services_;
  std::map<uint32_t, std::string> handles_;  // handle -> service name ("" for a manager)
  uint32_t next_handle_ = 0x100;
  std::function<void(const std::string&)> on_running_;
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_SERVICE_TABLE_H
