#include "devhost/service_table.h"

namespace tmx::devhost {

void ServiceTable::DenyManager(DWORD error) {
  std::lock_guard<std::mutex> lock(mu_);
  deny_manager_ = error;
}

void ServiceTable::AddDriverFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  driver_files_.insert(path);
}

// Replaces the whole entry, so a FailStart or DelayStart meant for this service has to come after
// it.
void ServiceTable::Install(const Service& service) {
  std::lock_guard<std::mutex> lock(mu_);
  services_[service.name] = service;
}

// An unknown name gets an entry with an empty path here, which Find and OpenService treat as
// missing until CreateService fills it in.
void ServiceTable::FailStart(const std::string& name, DWORD error) {
  std::lock_guard<std::mutex> lock(mu_);
  services_[name].start_error = error;
}

void ServiceTable::DelayStart(const std::string& name, int checks) {
  std::lock_guard<std::mutex> lock(mu_);
  services_[name].pending_checks = checks;
}

void ServiceTable::OnRunning(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  on_running_ = std::move(hook);
}

uint32_t ServiceTable::OpenManager(DWORD /*access*/, DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (deny_manager_ != 0) {
    *error = deny_manager_;
    return 0;
  }
  const uint32_t handle = next_handle_++;
  handles_[handle] = "";
  return handle;
}

// The caller must hold mu_. A manager handle maps to an empty name and gives null, so it cannot
// pass for a service.
Service* ServiceTable::ByHandle(uint32_t handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end() || h->second.empty()) return nullptr;
  auto s = services_.find(h->second);
  return s != services_.end() ? &s->second : nullptr;
}

uint32_t ServiceTable::OpenService(uint32_t manager, const std::string& name, DWORD /*access*/,
                                   DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  auto m = handles_.find(manager);
  if (m == handles_.end() || !m->second.empty()) {
    *error = TULMEX_ERROR_INVALID_HANDLE;
    return 0;
  }
  auto s = services_.find(name);
  if (s == services_.end() || s->second.path.empty()) {
    *error = TULMEX_ERROR_SERVICE_DOES_NOT_EXIST;
    return 0;
  }
  const uint32_t handle = next_handle_++;
  handles_[handle] = name;
  return handle;
}

uint32_t ServiceTable::CreateService(uint32_t manager, const Service& service, DWORD /*access*/,
                                     DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  auto m = handles_.find(manager);
  if (m == handles_.end() || !m->second.empty()) {
    *error = TULMEX_ERROR_INVALID_HANDLE;
    return 0;
  }
  auto existing = services_.find(service.name);
  if (existing != services_.end() && !existing->second.path.empty()) {
    *error = TULMEX_ERROR_SERVICE_EXISTS;
    return 0;
  }
  Service created = service;
  created.state = kServiceStopped;
  if (existing != services_.end()) {  // keeps the behaviour a test set up before the creation
    created.pending_checks = existing->second.pending_checks;
    created.start_error = existing->second.start_error;
  }
  services_[service.name] = created;
  const uint32_t handle = next_handle_++;
  handles_[handle] = service.name;
  return handle;
}

// The hook runs while mu_ is held, so it must not call back into this table: the mutex is not
// recursive.
void ServiceTable::Running(Service& service) {
  service.state = kServiceRunning;
  if (on_running_) on_running_(service.name);
}

bool ServiceTable::Interrogate(uint32_t handle, DWORD* state, DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  Service* s = ByHandle(handle);
  if (s == nullptr) {
    *error = TULMEX_ERROR_INVALID_HANDLE;
    return false;
  }
  if (s->state == kServiceStartPending && s->pending_checks-- <= 0) Running(*s);
  *state = s->state;
  if (s->state == kServiceRunning) return true;
  *error = s->state == kServiceStopped ? TULMEX_ERROR_SERVICE_NOT_ACTIVE
                                       : TULMEX_ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  return false;
}

bool ServiceTable::Start(uint32_t handle, DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  Service* s = ByHandle(handle);
  if (s == nullptr) {
    *error = TULMEX_ERROR_INVALID_HANDLE;
    return false;
  }
  if (s->state != kServiceStopped) {
    *error = TULMEX_ERROR_SERVICE_ALREADY_RUNNING;
    return false;
  }
  if (s->start_error != 0) {
    *error = s->start_error;
    return false;
  }
  if (driver_files_.count(s->path) == 0) {
    *error = TULMEX_ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (s->pending_checks > 0) {
    s->state = kServiceStartPending;
  } else {
    Running(*s);
  }
  return true;
}

bool ServiceTable::Close(uint32_t handle, DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handles_.erase(handle) == 0) {
    *error = TULMEX_ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

bool ServiceTable::Find(const std::string& name, Service* service) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = services_.find(name);
  if (s == services_.end() || s->second.path.empty()) return false;
  *service = s->second;
  return true;
}

size_t ServiceTable::OpenHandles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_.size();
}

}  // namespace tmx::devhost
