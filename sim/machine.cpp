/*
 * Keeps a table of simulated devices by path and a table of open handles, and passes each request
 * on a handle to the device it was opened on. Open checks the share modes of handles already open
 * on the path and gives out a number, which Control, Read, Write and the time-out calls turn back
 * into a device through DeviceOf. mu_ guards the tables and is held only while they are read or
 * changed; request_mu_ lets one device request run at a time. mu_ is let go before request_mu_ is
 * taken, so a slow request doesn't hold up opens or closes.
 */
#include "sim/machine.h"

namespace tmx::sim {
namespace {

// The read and write bits of an access mask or a share mode.
DWORD Wanted(DWORD access) {
  // The answer is in share bits, so that it compares directly with a share mode; access with
  // neither bit gives 0.
  return ((access & kGenericRead) != 0 ? kFileShareRead : 0) |
         ((access & kGenericWrite) != 0 ? kFileShareWrite : 0);
}

}  // namespace

Machine::Machine() = default;

void Machine::AddDevice(const std::string& path, std::shared_ptr<DeviceModel> device) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_[path] = std::move(device);
}

// Handles already open keep working, because each holds its own reference to the device; only
// later opens of the path fail.
void Machine::RemoveDevice(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_.erase(path);
}

std::shared_ptr<DeviceModel> Machine::Device(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto d = devices_.find(path);
  return d != devices_.end() ? d->second : nullptr;
}

uint32_t Machine::Open(const OpenRequest& request, DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  auto d = devices_.find(request.path);
  if (d == devices_.end()) {
    *error = kErrorFileNotFound;
    return 0;
  }
  const DWORD wanted = Wanted(request.access);
  // Other share bits are dropped, so a request that shares neither reading nor writing counts as
  // exclusive.
  const DWORD offered = request.share & (kFileShareRead | kFileShareWrite);
  // If an open handle shares only reading, a request to read and write fails on its write bit. The
  // tests for 0 are needed for handles with neither read nor write access, which the masks alone
  // would let through.
  for (const auto& [handle, open] : handles_) {
    if (open.path != request.path) continue;
    // Both sides must allow what the other does: an exclusive handle (share 0) allows nothing.
    if ((wanted & ~open.share) != 0 || (Wanted(open.access) & ~offered) != 0 || open.share == 0 ||
        offered == 0) {
      *error = kErrorSharingViolation;
      return 0;
    }
  }
  const uint32_t handle = next_handle_++;
  handles_[handle] = {request.path, request.access, offered, request.owner, d->second};
  return handle;
}

bool Machine::Close(uint32_t handle, DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handles_.erase(handle) == 0) {
    *error = kErrorInvalidHandle;
    return false;
  }
  return true;
}

void Machine::CloseAllOf(uint32_t owner) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
  for (auto h = handles_.begin(); h != handles_.end();) {
    h = h->second.owner == owner ? handles_.erase(h) : std::next(h);
  }
}

// The caller gets a shared reference, which keeps the device alive through its request even if
// another thread closes the handle or removes the device meanwhile.
std::shared_ptr<DeviceModel> Machine::DeviceOf(uint32_t handle, DWORD* error) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) {
    *error = kErrorInvalidHandle;
    return nullptr;
  }
  return h->second.device;
}

Result Machine::Control(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                        DWORD out_size, DWORD* returned) {
  DWORD error = 0;
  std::shared_ptr<DeviceModel> device = DeviceOf(handle, &error);
  *returned = 0;
  if (device == nullptr) return Result::Fail(error);
  std::lock_guard<std::mutex> lock(request_mu_);
  return device->Control(code, in, in_size, out, out_size, returned);
}

Result Machine::Read(uint32_t handle, uint8_t* out, DWORD size, DWORD* transferred) {
  DWORD error = 0;
  std::shared_ptr<DeviceModel> device = DeviceOf(handle, &error);
  *transferred = 0;
  if (device == nullptr) return Result::Fail(error);
  std::lock_guard<std::mutex> lock(request_mu_);
  return device->Read(out, size, transferred);
}

Result Machine::Write(uint32_t handle, const uint8_t* in, DWORD size, DWORD* transferred) {
  DWORD error = 0;
  std::shared_ptr<DeviceModel> device = DeviceOf(handle, &error);
  *transferred = 0;
  if (device == nullptr) return Result::Fail(error);
  std::lock_guard<std::mutex> lock(request_mu_);
  return device->Write(in, size, transferred);
}

// For an unknown handle the array is left untouched.
Result Machine::GetTimeouts(uint32_t handle, DWORD (&timeouts)[5]) {
  DWORD error = 0;
  std::shared_ptr<DeviceModel> device = DeviceOf(handle, &error);
  if (device == nullptr) return Result::Fail(error);
  std::lock_guard<std::mutex> lock(request_mu_);
  return device->GetTimeouts(timeouts);
}

Result Machine::SetTimeouts(uint32_t handle, const DWORD (&timeouts)[5]) {
  DWORD error = 0;
  std::shared_ptr<DeviceModel> device = DeviceOf(handle, &error);
  if (device == nullptr) return Result::Fail(error);
  std::lock_guard<std::mutex> lock(request_mu_);
  return device->SetTimeouts(timeouts);
}

void Machine::AddUsbDriverDevice(uint16_t vendor_id, uint16_t product_id, const std::string& match,
                                 const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  usb_devices_.push_back({vendor_id, product_id, match, path});
}

// Entries are searched in the order they were added, so of two with the same ids and match text
// the first wins. An empty string means none.
std::string Machine::Resolve(uint16_t vendor_id, uint16_t product_id,
                             const std::string& match) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const UsbDriverDevice& d : usb_devices_) {
    if (d.vendor_id == vendor_id && d.product_id == product_id && d.match == match) return d.path;
  }
  return std::string();
}

std::string Machine::PathOf(uint32_t handle) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto h = handles_.find(handle);
  return h != handles_.end() ? h->second.path : std::string();
}

size_t Machine::OpenHandles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_.size();
}

}  // namespace tmx::sim
