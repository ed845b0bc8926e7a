#include "usb_model.h"

#include <cerrno>
#include <cstdio>

namespace testbed {

namespace {

constexpr uint8_t kNumInterfaces = 2;

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string Cut(const std::vector<uint8_t>& d, size_t room) {
  return std::string(d.begin(), d.begin() + static_cast<long>(d.size() < room ? d.size() : room));
}

}  // namespace

UsbModel::UsbModel(UsbSettings settings)
    : ModelControls(settings, kUsbFaults), identity_(settings.identity) {
  if (settings_.usblp) drivers_[kPrinterInterface] = "usblp";
}

int UsbModel::ClaimLocked(const void* owner, unsigned interface) {
  if (interface >= kNumInterfaces) return ENOENT;
  const auto held = claims_.find(interface);
  if (held != claims_.end() && held->second == owner) return 0;
  // Held by another file, bound to a kernel driver, or played as held by another program.
  if (held != claims_.end() || drivers_.count(interface) != 0 || FaultLocked("busy")) {
    log_.Add("claim-refused " + std::to_string(interface));
    log_.Count("claims-refused");
    return EBUSY;
  }
  claims_[interface] = owner;
  log_.Add("claim " + std::to_string(interface));
  return 0;
}

int UsbModel::Claim(const void* owner, unsigned interface) {
  std::lock_guard<std::mutex> lock(mu_);
  return ClaimLocked(owner, interface);
}

int UsbModel::Release(const void* owner, unsigned interface) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto held = claims_.find(interface);
  if (held == claims_.end() || held->second != owner) return EINVAL;
  claims_.erase(held);
  log_.Add("release " + std::to_string(interface));
  return 0;
}

void UsbModel::Forget(const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (it->second == owner) {
      log_.Add("release " + std::to_string(it->first) + " (closed)");
      it = claims_.erase(it);
    } else {
      ++it;
    }
  }
}

int UsbModel::UseEndpoint(const void* owner, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  const int interface = InterfaceOfEndpoint(endpoint);
  if (interface < 0) return ENOENT;
  return ClaimLocked(owner, static_cast<unsigned>(interface));
}

int UsbModel::SetInterface(const void* owner, unsigned interface, unsigned alternate) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto held = claims_.find(interface);
  if (held == claims_.end() || held->second != owner) return EINVAL;
  return alternate == 0 ? 0 : EINVAL;  // every interface has only its alternate setting 0
}

int UsbModel::Driver(unsigned interface, std::string* name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (interface >= kNumInterfaces) return EINVAL;
  const auto it = drivers_.find(interface);
  if (it != drivers_.end()) {
    *name = it->second;
    return 0;
  }
  // A file's claim shows as the "usbfs" driver, as the kernel reports it.
  if (claims_.count(interface) != 0) {
    *name = "usbfs";
    return 0;
  }
  return ENODATA;
}

int UsbModel::DetachDriver(unsigned interface) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = drivers_.find(interface);
  if (it == drivers_.end()) return ENODATA;
  log_.Add("detach " + it->second + " " + std::to_string(interface));
  drivers_.erase(it);
  return 0;
}

int UsbModel::AttachDriver(unsigned interface) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the printer interface has a kernel driver that would take it; a claimed one is busy.
  if (interface != kPrinterInterface) return EINVAL;
  if (claims_.count(interface) != 0) return EBUSY;
  if (drivers_.count(interface) == 0) {
    drivers_[interface] = "usblp";
    log_.Add("attach usblp " + std::to_string(interface));
  }
  return 0;
}

void UsbModel::BindUsblp(bool bound) {
  std::lock_guard<std::mutex> lock(mu_);
  if (claims_.count(kPrinterInterface) != 0) return;
  if (bound) {
    drivers_[kPrinterInterface] = "usblp";
  } else {
    drivers_.erase(kPrinterInterface);
  }
}

int UsbModel::DeviceIdLocked(const uint8_t* setup, std::string* in) {
  const uint16_t index = Word(setup + 4), length = Word(setup + 6);
  const bool high = index == (kPrinterInterface << 8), low = index == kPrinterInterface;
  const bool answered = settings_.id_index == IdIndex::kAny
                            ? high || low
                            : (settings_.id_index == IdIndex::kInterface ? low : high);
  if (!answered) return -EPIPE;
  IdFraming framing = settings_.framing;
  if (FaultLocked("endless-id")) framing = IdFraming::kEndless;
  if (FaultLocked("bad-id")) framing = IdFraming::kBadLength;
  *in = FrameDeviceId(settings_.device_id, framing, length);
  log_.Count("device-id-requests");
  return 0;
}

int UsbModel::StandardLocked(const uint8_t* setup, std::string* in) {
  const uint8_t type = setup[0], request = setup[1];
  const uint16_t value = Word(setup + 2), length = Word(setup + 6);
  if (type == 0x80 && request == 6) {  // GET_DESCRIPTOR
    std::vector<uint8_t> d;
    switch (value >> 8) {
      case 1:
        d = DeviceDescriptor(identity_);
        break;
      case 2:
        if ((value & 0xFF) == 0) d = ConfigurationDescriptor();
        break;
      case 3:
        d = StringDescriptor(identity_, static_cast<uint8_t>(value & 0xFF));
        break;
      default:
        break;
    }
    if (d.empty()) return -EPIPE;
    *in = Cut(d, length);
    return 0;
  }
  if (type == 0x80 && request == 0) {  // GET_STATUS of the device: self-powered
    *in = Cut({1, 0}, length);
    return 0;
  }
  if (type == 0x80 && request == 8) {  // GET_CONFIGURATION
    *in = Cut({kConfigurationValue}, length);
    return 0;
  }
  if ((type == 0x00 && request == 9) || (type == 0x01 && request == 11) ||
      (type == 0x02 && request == 1)) {
    return 0;  // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE(ENDPOINT_HALT)
  }
  return -EPIPE;
}

int UsbModel::Control(const uint8_t* setup, const uint8_t* out, size_t out_size, std::string* in) {
  std::lock_guard<std::mutex> lock(mu_);
  char line[80];
  std::snprintf(line, sizeof line, "control %02x %02x %04x %04x %u", setup[0], setup[1],
                Word(setup + 2), Word(setup + 4), Word(setup + 6));
  in->clear();
  int status;
  const uint8_t type = setup[0], request = setup[1];
  if (type == 0xA1 && request == 0) {
    status = DeviceIdLocked(setup, in);  // GET_DEVICE_ID
  } else if (type == 0xA1 && request == 1) {
    *in = Cut({0x18}, Word(setup + 6));  // GET_PORT_STATUS: selected, no error
    status = 0;
  } else if (type == 0x21 && request == 2) {
    status = 0;  // SOFT_RESET
  } else {
    status = StandardLocked(setup, in);
  }
  log_.Add(std::string(line) + (status == 0 ? " -> " + std::to_string(in->size()) : " -> stall"));
  log_.Count("control-requests");
  return status;
}

int UsbModel::BulkOut(uint8_t endpoint, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (FaultLocked("stall")) {
    log_.Add("out-stalled " + Hex(&endpoint, 1));
    return -EPIPE;
  }
  const unsigned interface = static_cast<unsigned>(InterfaceOfEndpoint(endpoint));
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string& queue = queued_[interface];
  log_.Add("out " + Hex(&endpoint, 1) + " " + std::to_string(size) + " " + Hex(bytes));
  log_.Count("bytes-out", size);
  if (interface == kPrinterInterface && bytes == kStatusRequest) {
    log_.Count("status-requests");
    queue += settings_.status_reply;
  } else if (queue.size() + size <= kMaxQueued) {
    queue += bytes;
  } else {
    log_.Count("bytes-dropped", size);
  }
  return 0;
}

bool UsbModel::TakeIn(uint8_t endpoint, size_t room, int* status, std::string* data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (FaultLocked("stall") && !IsInterruptEndpoint(endpoint)) {
    log_.Add("in-stalled " + Hex(&endpoint, 1));
    *status = -EPIPE;
    data->clear();
    return true;
  }
  if (IsInterruptEndpoint(endpoint)) return false;  // no image events to report
  std::string& queue = queued_[static_cast<unsigned>(InterfaceOfEndpoint(endpoint))];
  if (queue.empty() || room == 0) return false;
  *data = queue.substr(0, room);
  queue.erase(0, data->size());
  *status = 0;
  log_.Add("in " + Hex(&endpoint, 1) + " " + std::to_string(data->size()) + " " + Hex(*data));
  log_.Count("bytes-in", data->size());
  return true;
}

void UsbModel::Unplugged() {
  std::lock_guard<std::mutex> lock(mu_);
  claims_.clear();
  queued_.clear();
  drivers_.clear();
  if (settings_.usblp) drivers_[kPrinterInterface] = "usblp";
}

void UsbModel::Count(const std::string& counter, uint64_t by) {
  std::lock_guard<std::mutex> lock(mu_);
  log_.Count(counter, by);
}

}  // namespace testbed
