#include "devhost/machine.h"

#include <algorithm>

namespace tmx::devhost {
namespace {

// The read and write bits of an access mask or a share mode.
DWORD Wanted(DWORD access) {
  // Access bits become share bits so that Open can compare the two directly: 0xC0000000 (read and
  // write) gives 3, and an access of 0 gives 0.
  return ((access & kGenericRead) != 0 ? kFileShareRead : 0) |
         ((access & kGenericWrite) != 0 ? kFileShareWrite : 0);
}

}  // namespace

Machine::Machine() = default;

void Machine::AddDevice(const std::string& path, std::shared_ptr<DeviceModel> device) {
  std::lock_guard<std::mutex> lock(mu_);
  // Handles open on a replaced device keep their own reference and go on reaching the old one,
  // since the unplug count does not change here.
  devices_[path] = std::move(device);
}

void Machine::RemoveDevice(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_.erase(path);
}

std::shared_ptr<DeviceModel> Machine::Device(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto d = devices_.find(path);
  return d != devices_.end() ? d->second : nullptr;
}

void Machine::Unplug(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the step from plugged to unplugged counts, so a second Unplug changes nothing. A handle
  // opened at count 0 stays dead after Unplug (count 1) and Plug (still 1), while a new open
  // records 1 and works.
  if (unplugged_.insert(path).second) ++pluggings_[path];
}

void Machine::Plug(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_.erase(path);
}

uint32_t Machine::PluggingOf(const std::string& path) const {
  auto p = pluggings_.find(path);
  return p != pluggings_.end() ? p->second : 0;
}

uint32_t Machine::Open(const OpenRequest& request, DWORD* error) {
  std::unique_lock<std::mutex> lock(mu_);
  auto d = devices_.find(request.path);
  if (d == devices_.end() || unplugged_.count(request.path) != 0) {
    *error = TULMEX_ERROR_FILE_NOT_FOUND;
    return 0;
  }
  const uint32_t plugging = PluggingOf(request.path);
  const DWORD wanted = Wanted(request.access);
  const DWORD offered = request.share & (kFileShareRead | kFileShareWrite);
  for (const auto& [handle, open] : handles_) {
    // A handle left on a device that was unplugged shares nothing with the device there now.
    if (open.path != request.path || open.plugging != plugging) continue;
    // Both sides must allow what the other does: an exclusive handle (share 0) allows nothing.
    if ((wanted & ~open.share) != 0 || (Wanted(open.access) & ~offered) != 0 || open.share == 0 ||
        offered == 0) {
      *error = TULMEX_ERROR_SHARING_VIOLATION;
      return 0;
    }
  }
  const uint32_t handle = next_handle_++;
  handles_[handle] = {request.path, request.access, offered, request.owner, d->second, plugging};
  const std::shared_ptr<DeviceModel> device = d->second;
  auto* aware = dynamic_cast<HandleAwareDevice*>(device.get());
  if (aware == nullptr) return handle;
  lock.unlock();
  const Result opened = aware->Opened(handle);
  if (opened.ok) return handle;
  lock.lock();
  handles_.erase(handle);
  *error = opened.error;
  return 0;
}

bool Machine::Close(uint32_t handle, DWORD* error) {
  std::shared_ptr<DeviceModel> device;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto h = handles_.find(handle);
    if (h == handles_.end()) {
      *error = TULMEX_ERROR_INVALID_HANDLE;
      return false;
    }
    device = h->second.device;
    handles_.erase(h);
  }
  if (auto* aware = dynamic_cast<HandleAwareDevice*>(device.get())) aware->Closed(handle);
  return true;
}

void Machine::CloseAllOf(uint32_t owner) {
  // Entries are collected first and the devices told afterwards, so no device code runs under mu_
  // or in the middle of the walk.
  std::vector<std::pair<uint32_t, std::shared_ptr<DeviceModel>>> closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto h = handles_.begin(); h != handles_.end();) {
      if (h->second.owner != owner) {
        ++h;
        continue;
      }
      closed.emplace_back(h->first, h->second.device);
      h = handles_.erase(h);
    }
  }
  for (const auto& [handle, device] : closed)
    if (auto* aware = dynamic_cast<HandleAwareDevice*>(device.get())) aware->Closed(handle);
}

std::shared_ptr<DeviceModel> Machine::DeviceOf(uint32_t handle, DWORD* error) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) {
    *error = TULMEX_ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (h->second.plugging != PluggingOf(h->second.path)) {
    *error = TULMEX_ERROR_DEVICE_NOT_CONNECTED;
    return nullptr;
  }
  return h->second.device;
}

void Machine::PassHold(uint32_t handle, DWORD code) {
  std::unique_lock<std::mutex> lock(mu_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) return;
  // The gate is a copy because the handle may be closed during the wait, which would leave the
  // iterator dangling.
  const auto gate = std::make_pair(h->second.path, code);
  if (holds_.count(gate) == 0) return;
  ++held_;
  hold_ended_.wait(lock, [this, &gate] { return holds_.count(gate) == 0; });
  --held_;
}

void Machine::HoldControl(const std::string& path, DWORD code, bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  if (hold) {
    holds_.insert({path, code});
  } else {
    holds_.erase({path, code});
    // Waiters of all gates share one condition variable, so each must wake and check its own gate.
    hold_ended_.notify_all();
  }
}

size_t Machine::HeldRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void Machine::ReleaseHolds() {
  std::lock_guard<std::mutex> lock(mu_);
  holds_.clear();
  hold_ended_.notify_all();
}

void Machine::ObserveControls(const std::string& path, ControlObserver observe) {
  std::lock_guard<std::mutex> lock(mu_);
  control_observers_[path].push_back(std::move(observe));
}

void Machine::WhileIdle(const std::function<void()>& change) {
  // Requests to a ConcurrentDevice do not take this mutex and may overlap the change. The change
  // must not send a request to a serialised device, which would lock request_mu_ twice on one
  // thread.
  std::lock_guard<std::mutex> lock(request_mu_);
  change();
}

std::vector<ListedDevice> Machine::ListDevices() {
  std::vector<ListedDevice> listed;
  WhileIdle([&] {
    for (const Lister& list : listers_) {
      std::vector<ListedDevice> more = list();
      listed.insert(listed.end(), more.begin(), more.end());
    }
  });
  std::lock_guard<std::mutex> lock(mu_);
  listed.erase(std::remove_if(listed.begin(), listed.end(),
                              [&](const ListedDevice& d) {
                                return devices_.count(d.path) == 0 || unplugged_.count(d.path) != 0;
                              }),
               listed.end());
  return listed;
}

// A request reaches a device of the simulator's kind only with request_mu_ held, and its handle
// is looked at then, so a device unplugged while the request waited is not reached. A real
// device keeps its own order: a request waiting on it must not hold up those to other devices.
template <typename Call>
Result Machine::Reach(uint32_t handle, Call call) {
  DWORD error = 0;
  // This first look finds the device's kind and lets a bad handle fail without queueing.
  std::shared_ptr<DeviceModel> device = DeviceOf(handle, &error);
  if (device == nullptr) return Result::Fail(error);
  if (dynamic_cast<ConcurrentDevice*>(device.get()) != nullptr) return call(*device);
  std::lock_guard<std::mutex> lock(request_mu_);
  device = DeviceOf(handle, &error);
  if (device == nullptr) return Result::Fail(error);
  return call(*device);
}

Result Machine::Control(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                        DWORD out_size, DWORD* returned) {
  *returned = 0;
  // Waits before request_mu_ is taken, or one held request would stall every serialised device.
  // The handle is checked after the wait, so an unplug during the hold still fails the request.
  PassHold(handle, code);
  return Reach(handle, [&](DeviceModel& device) {
    std::vector<ControlObserver> observers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto h = handles_.find(handle);
      auto o =
          h == handles_.end() ? control_observers_.end() : control_observers_.find(h->second.path);
      // Copied so that observers run without mu_ and may call machine functions that take it, even
      // ObserveControls.
      if (o != control_observers_.end()) observers = o->second;
    }
    for (const ControlObserver& observe : observers) observe(code, in, in_size);
    if (auto* aware = dynamic_cast<HandleAwareDevice*>(&device))
      return aware->ControlOn(handle, code, in, in_size, out, out_size, returned);
    return device.Control(code, in, in_size, out, out_size, returned);
  });
}

Result Machine::Read(uint32_t handle, uint8_t* out, DWORD size, DWORD* transferred) {
  *transferred = 0;
  return Reach(handle, [&](DeviceModel& device) { return device.Read(out, size, transferred); });
}

Result Machine::Write(uint32_t handle, const uint8_t* in, DWORD size, DWORD* transferred) {
  *transferred = 0;
  return Reach(handle, [&](DeviceModel& device) { return device.Write(in, size, transferred); });
}

Result Machine::GetTimeouts(uint32_t handle, DWORD (&timeouts)[5]) {
  return Reach(handle, [&](DeviceModel& device) { return device.GetTimeouts(timeouts); });
}

Result Machine::SetTimeouts(uint32_t handle, const DWORD (&timeouts)[5]) {
  return Reach(handle, [&](DeviceModel& device) { return device.SetTimeouts(timeouts); });
}

bool Machine::Start(uint32_t handle, const std::shared_ptr<Transfer>& transfer, Result* result,
                    std::shared_ptr<OverlappedDevice>* device) {
  device->reset();
  DWORD error = 0;
  const std::shared_ptr<DeviceModel> model = DeviceOf(handle, &error);
  if (model == nullptr) {
    *result = Result::Fail(error);
    return true;
  }
  std::shared_ptr<OverlappedDevice> overlapped = std::dynamic_pointer_cast<OverlappedDevice>(model);
  // False leaves *result untouched and nothing started, so the caller still has to make the
  // transfer through Read or Write.
  if (overlapped == nullptr) return false;
  *result = overlapped->Start(handle, transfer);
  // Handed over only for a started transfer; the reference lets the caller cancel it even after
  // the handle is closed.
  if (result->ok) *device = std::move(overlapped);
  return true;
}

void Machine::AddUsbDriverDevice(uint16_t vendor_id, uint16_t product_id, const std::string& match,
                                 const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  usb_devices_.push_back({vendor_id, product_id, match, path});
}

std::string Machine::Resolve(uint16_t vendor_id, uint16_t product_id,
                             const std::string& match) const {
  // Runs without mu_ and looks at neither the added entries nor the unplugged paths.
  if (resolver_) return resolver_(vendor_id, product_id, match);
  std::lock_guard<std::mutex> lock(mu_);
  for (const UsbDriverDevice& d : usb_devices_) {
    // Skipping goes on to later entries, so a second device with the same ids and match text is
    // found while the first is unplugged; with both plugged in, the one added first wins.
    if (unplugged_.count(d.path) != 0) continue;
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
  // Handles left on unplugged devices count until they are closed.
  return handles_.size();
}

}  // namespace tmx::devhost
