#include "hw/usb_unit.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <vector>

#include "hw/device_id.h"

namespace tmx::hw {
namespace {

constexpr uint32_t kDeviceIdWaitMs = 2000;

// The interface of the active configuration that `want` picks, with its bulk endpoints.
template <typename Want>
BulkInterface FindInterface(const libusb_config_descriptor* config, Want want) {
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      if (!want(alt)) continue;
      BulkInterface found;
      found.number = alt.bInterfaceNumber;
      found.alternate = alt.bAlternateSetting;
      found.interface_class = alt.bInterfaceClass;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        uint8_t& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0 ? found.in : found.out;
        if (slot == 0) slot = ep.bEndpointAddress;
      }
      if (found.usable()) return found;
    }
  }
  return {};
}

// The callback of a transfer whose waiter runs the events. It may run on another thread that
// runs them (the host's idle thread), so the flag that libusb also reads is set and read
// atomically.
void LIBUSB_CALL Finished(libusb_transfer* transfer) {
  __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
}

bool Completed(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }

}  // namespace

DWORD ErrorOfLibusb(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return 0;
    case LIBUSB_ERROR_ACCESS:
      return devhost::kErrorAccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return devhost::kErrorDeviceNotConnected;
    case LIBUSB_ERROR_BUSY:
      return devhost::kErrorSharingViolation;
    case LIBUSB_ERROR_TIMEOUT:
      return kErrorSemTimeout;
    case LIBUSB_ERROR_INVALID_PARAM:
      return devhost::kErrorInvalidParameter;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return devhost::kErrorInvalidFunction;
    default:
      return devhost::kErrorGenFailure;
  }
}

UsbUnit::UsbUnit(libusb_context* context, libusb_device* device, const DeviceQuirks& quirks,
                 bool keep_usblp)
    : context_(context),
      device_(libusb_ref_device(device)),
      quirks_(quirks),
      keep_usblp_(keep_usblp) {
  bus_ = libusb_get_bus_number(device);
  address_ = libusb_get_device_address(device);
  char path[32];
  std::snprintf(path, sizeof path, "\\\\.\\TMXUSB-%03u-%03u", bus_, address_);
  path_ = path;
  libusb_get_device_descriptor(device, &descriptor_);
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0)
    return;
  for (int i = 0; i < descriptor_.bNumConfigurations; ++i) {
    libusb_config_descriptor* c = nullptr;
    if (libusb_get_config_descriptor(device, static_cast<uint8_t>(i), &c) != 0) continue;
    const bool active = c->bConfigurationValue == config->bConfigurationValue;
    libusb_free_config_descriptor(c);
    if (active) configuration_index_ = i;
  }
  const auto named = [](const std::optional<int>& number) {
    return [number](const libusb_interface_descriptor& alt) {
      return number && alt.bInterfaceNumber == *number;
    };
  };
  printer_ = quirks.printer_interface
                 ? FindInterface(config, named(quirks.printer_interface))
                 : FindInterface(config, [](const libusb_interface_descriptor& alt) {
                     return alt.bInterfaceClass == LIBUSB_CLASS_PRINTER &&
                            alt.bInterfaceSubClass == 1 && alt.bInterfaceProtocol == 2;
                   });
  scanner_ = quirks.scanner_interface
                 ? FindInterface(config, named(quirks.scanner_interface))
                 : FindInterface(config, [](const libusb_interface_descriptor& alt) {
                     return alt.bInterfaceClass == LIBUSB_CLASS_IMAGE;
                   });
  libusb_free_config_descriptor(config);
}

UsbUnit::~UsbUnit() {
  CancelAll();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [number, claimed] : claims_) {
      if (handle_ == nullptr || claimed.count == 0) continue;
      libusb_release_interface(handle_, number);
      if (claimed.detached) libusb_attach_kernel_driver(handle_, number);
    }
    if (handle_ != nullptr) libusb_close(handle_);
    handle_ = nullptr;
  }
  libusb_unref_device(device_);
}

Result UsbUnit::Claim(const BulkInterface& interface) {
  if (gone_) return Result::Fail(devhost::kErrorDeviceNotConnected);
  if (!interface.usable()) return Result::Fail(devhost::kErrorFileNotFound);
  std::lock_guard<std::mutex> lock(mu_);
  Claimed& claimed = claims_[interface.number];
  if (claimed.count > 0) {
    ++claimed.count;
    return Result::Done();
  }
  if (handle_ == nullptr) {
    const int rc = libusb_open(device_, &handle_);
    if (rc != 0) {
      handle_ = nullptr;
      // Pulled out before the hotplug news came: the resolver passes it over from now on.
      if (rc == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
      return Result::Fail(ErrorOfLibusb(rc));
    }
  }
  // A kernel driver holds the interface: only usblp on a printer interface is taken from it.
  if (libusb_kernel_driver_active(handle_, interface.number) == 1) {
    if (interface.interface_class != LIBUSB_CLASS_PRINTER || keep_usblp_)
      return Result::Fail(devhost::kErrorSharingViolation);
    if (libusb_detach_kernel_driver(handle_, interface.number) != 0)
      return Result::Fail(devhost::kErrorSharingViolation);
    claimed.detached = true;
  }
  int rc = libusb_claim_interface(handle_, interface.number);
  if (rc == 0 && interface.alternate != 0)
    rc = libusb_set_interface_alt_setting(handle_, interface.number, interface.alternate);
  if (rc != 0) {
    libusb_release_interface(handle_, interface.number);
    if (claimed.detached) libusb_attach_kernel_driver(handle_, interface.number);
    claimed.detached = false;
    return Result::Fail(ErrorOfLibusb(rc));
  }
  claimed.count = 1;
  return Result::Done();
}

void UsbUnit::Release(const BulkInterface& interface) {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = claims_.find(interface.number);
  if (c == claims_.end() || c->second.count == 0 || --c->second.count > 0) return;
  if (handle_ != nullptr) {
    libusb_release_interface(handle_, interface.number);
    if (c->second.detached) libusb_attach_kernel_driver(handle_, interface.number);
  }
  claims_.erase(c);
  bool any = false;
  for (const auto& [number, claimed] : claims_) any = any || claimed.count > 0;
  // The device file stays open only while an interface is claimed.
  if (!any && handle_ != nullptr) {
    libusb_close(handle_);
    handle_ = nullptr;
  }
}

// The thread that submits a transfer runs libusb's events until it ends, so that events run only
// while a transfer is in flight (an idle open device costs nothing; libusb lets one thread at a
// time run them and wakes the others as their transfers end).
Result UsbUnit::Submit(libusb_transfer* transfer, DWORD* moved) {
  int completed = 0;
  transfer->user_data = &completed;
  transfer->callback = Finished;
  {
    std::lock_guard<std::mutex> lock(inflight_mu_);
    if (gone_) return Result::Fail(devhost::kErrorDeviceNotConnected);
    const int rc = libusb_submit_transfer(transfer);
    if (rc != 0) return Result::Fail(ErrorOfLibusb(rc));
    inflight_[transfer] = true;
  }
  while (!Completed(&completed)) {
    timeval wait{1, 0};
    const int rc = libusb_handle_events_timeout_completed(context_, &wait, &completed);
    if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED && !Completed(&completed)) {
      // The events cannot be run (the device's file is gone): the transfer is ended here.
      libusb_cancel_transfer(transfer);
    }
  }
  {
    std::lock_guard<std::mutex> lock(inflight_mu_);
    inflight_.erase(transfer);
  }
  *moved = static_cast<DWORD>(transfer->actual_length);
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return Result::Done();
    case LIBUSB_TRANSFER_TIMED_OUT:
      return *moved > 0 ? Result::Done() : Result::Fail(kErrorSemTimeout);
    case LIBUSB_TRANSFER_CANCELLED:
      return Result::Fail(gone_ ? devhost::kErrorDeviceNotConnected : kErrorOperationAborted);
    case LIBUSB_TRANSFER_NO_DEVICE:
      return Result::Fail(devhost::kErrorDeviceNotConnected);
    case LIBUSB_TRANSFER_STALL:
      // The endpoint is cleared so that the next transfer may go through.
      if (handle_ != nullptr) libusb_clear_halt(handle_, transfer->endpoint);
      return Result::Fail(devhost::kErrorGenFailure);
    default:
      return Result::Fail(devhost::kErrorGenFailure);
  }
}

Result UsbUnit::Bulk(uint8_t endpoint, uint8_t* data, DWORD size, DWORD* moved,
                     uint32_t timeout_ms) {
  *moved = 0;
  if (gone_) return Result::Fail(devhost::kErrorDeviceNotConnected);
  libusb_device_handle* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handle = handle_;
  }
  if (handle == nullptr) return Result::Fail(devhost::kErrorInvalidHandle);
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return Result::Fail(devhost::kErrorGenFailure);
  libusb_fill_bulk_transfer(transfer, handle, endpoint, data, static_cast<int>(size), nullptr,
                            nullptr, timeout_ms);
  const Result result = Submit(transfer, moved);
  libusb_free_transfer(transfer);
  return result;
}

Result UsbUnit::ControlIn(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                          uint8_t* data, uint16_t size, DWORD* got, uint32_t timeout_ms) {
  *got = 0;
  if (gone_) return Result::Fail(devhost::kErrorDeviceNotConnected);
  libusb_device_handle* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handle = handle_;
  }
  if (handle == nullptr) return Result::Fail(devhost::kErrorInvalidHandle);
  std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + size);
  libusb_fill_control_setup(buffer.data(), request_type, request, value, index, size);
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return Result::Fail(devhost::kErrorGenFailure);
  libusb_fill_control_transfer(transfer, handle, buffer.data(), nullptr, nullptr, timeout_ms);
  DWORD moved = 0;
  Result result = Submit(transfer, &moved);
  libusb_free_transfer(transfer);
  if (result.ok || moved > 0) {
    std::copy_n(buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, moved, data);
    *got = moved;
  }
  // A control transfer's stall is the device's refusal, not a halted endpoint.
  return result;
}

bool UsbUnit::DeviceId(std::string* id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (device_id_) {
      *id = *device_id_;
      return true;
    }
  }
  if (!printer_.usable() || !Claim(printer_).ok) return false;
  uint8_t reply[kMaxDeviceIdReply];
  DWORD got = 0;
  const uint16_t config = static_cast<uint16_t>(configuration_index_);
  const auto number = static_cast<uint16_t>(printer_.number);
  Result result =
      ControlIn(0xA1, 0, config, static_cast<uint16_t>((number << 8) | printer_.alternate), reply,
                sizeof reply, &got, kDeviceIdWaitMs);
  // Devices that read wIndex as the interface alone refuse the standard form.
  if (!result.ok && !gone_)
    result = ControlIn(0xA1, 0, config, number, reply, sizeof reply, &got, kDeviceIdWaitMs);
  Release(printer_);
  std::string text;
  if (!result.ok || !DeviceIdText(reply, got, &text)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  device_id_ = text;
  *id = text;
  return true;
}

void UsbUnit::Gone() {
  gone_ = true;
  CancelAll();
}

void UsbUnit::CancelAll() {
  std::lock_guard<std::mutex> lock(inflight_mu_);
  for (auto& [transfer, live] : inflight_) libusb_cancel_transfer(transfer);
}

}  // namespace tmx::hw
