#include "hw/usb_host.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "hw/device_id.h"
#include "hw/host_log.h"
#include "hw/usb_devices.h"

namespace tmx::hw {
namespace {

// The shortest time between two looks for hotplug news, and the longest wait for news, in ms.
constexpr int kHotplugLookMs = 100;
constexpr int kHotplugWaitMs = 2000;

std::string StillImagePath(size_t n) { return "\\\\.\\USBSCAN" + std::to_string(n); }

// The units with a scanner interface in the order of their still-image devices' numbers: the
// order of the bus and address.
std::vector<std::shared_ptr<UsbUnit>> StillImageOrder(
    const std::vector<std::shared_ptr<UsbUnit>>& units) {
  std::vector<std::shared_ptr<UsbUnit>> scanners;
  for (const auto& unit : units)
    if (unit->scanner().usable()) scanners.push_back(unit);
  std::sort(scanners.begin(), scanners.end(), [](const auto& a, const auto& b) {
    return a->bus() != b->bus() ? a->bus() < b->bus() : a->address() < b->address();
  });
  return scanners;
}

}  // namespace

UsbHost::UsbHost(devhost::Machine& machine, const HostConfig& config)
    : machine_(machine), config_(config) {}

UsbHost::~UsbHost() { Stop(); }

bool UsbHost::Start(std::string* error) {
  const int rc = libusb_init(&context_);
  if (rc != 0) {
    *error = std::string("libusb: ") + libusb_strerror(static_cast<libusb_error>(rc));
    context_ = nullptr;
    return false;
  }
  hotplug_ =
      libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0 &&
      libusb_hotplug_register_callback(
          context_,
          static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                            LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          LIBUSB_HOTPLUG_MATCH_ANY, &UsbHost::Hotplug, this, &hotplug_handle_) == LIBUSB_SUCCESS;
  Rescan();
  stopping_ = false;
  // Each unit runs libusb's events while it has transfers in flight (UsbUnit). This thread waits
  // for hotplug news on libusb's own descriptors, taken before any device is open: a device's
  // file may poll ready all the time, and a wait on it would spin. An idle host wakes only for
  // news, and at most once a look.
  std::vector<pollfd> own;
  if (const libusb_pollfd** fds = libusb_get_pollfds(context_)) {
    for (const libusb_pollfd** fd = fds; *fd != nullptr; ++fd)
      own.push_back({(*fd)->fd, (*fd)->events, 0});
    libusb_free_pollfds(fds);
  }
  events_ = std::thread([this, own]() mutable {
    std::unique_lock<std::mutex> lock(events_mu_);
    while (!stopping_) {
      lock.unlock();
      // A unit's events thread may take the news first: the wait is bounded, so that a stop
      // whose wake-up was taken that way is still seen.
      if (!own.empty()) poll(own.data(), own.size(), kHotplugWaitMs);
      // A thread that runs the events now takes the news with them: this one does not make it
      // wait for its turn.
      timeval now{0, 0};
      if (!stopping_ && libusb_try_lock_events(context_) == 0) {
        libusb_handle_events_locked(context_, &now);
        libusb_unlock_events(context_);
      }
      lock.lock();
      events_wake_.wait_for(lock, std::chrono::milliseconds(kHotplugLookMs),
                            [this] { return stopping_.load(); });
    }
  });
  // Hotplug news comes on the event thread, where no blocking request may be made: the look at
  // the bus runs here.
  rescanner_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      changed_.wait(lock, [this] { return rescan_ || stopping_; });
      if (stopping_) break;
      rescan_ = false;
      lock.unlock();
      Rescan();
      lock.lock();
    }
  });
  return true;
}

void UsbHost::Stop() {
  if (context_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    for (const auto& unit : units_) unit->CancelAll();
  }
  rescanner_.join();
  {
    std::lock_guard<std::mutex> lock(events_mu_);
    events_wake_.notify_all();
  }
  libusb_interrupt_event_handler(context_);  // wakes the wait for news
  events_.join();
  if (hotplug_) libusb_hotplug_deregister_callback(context_, hotplug_handle_);
  // The machine outlives the host: its paths must let go of the devices before libusb ends.
  {
    std::vector<std::shared_ptr<UsbUnit>> ending;  // ends after the lock (see Rescan)
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& unit : units_) Remove(unit);
    for (size_t n = 0; n < still_images_; ++n) machine_.RemoveDevice(StillImagePath(n));
    still_images_ = 0;
    ending.swap(units_);
  }
  libusb_exit(context_);
  context_ = nullptr;
}

int LIBUSB_CALL UsbHost::Hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                 void* self) {
  auto* host = static_cast<UsbHost*>(self);
  std::lock_guard<std::mutex> lock(host->mu_);
  // A device that left fails its requests at once; the paths go with the next look at the bus.
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
    for (const auto& unit : host->units_)
      if (unit->device() == device) unit->Gone();
  }
  host->rescan_ = true;
  host->changed_.notify_all();
  return 0;
}

void UsbHost::Add(const std::shared_ptr<UsbUnit>& unit) {
  if (unit->printer().usable()) {
    machine_.AddDevice(unit->path(), std::make_shared<UsbPath>(unit, UsbPath::kControl, config_));
    machine_.AddDevice(unit->path() + "\\PIPE00",
                       std::make_shared<UsbPath>(unit, UsbPath::kWrite, config_));
    machine_.AddDevice(unit->path() + "\\PIPE01",
                       std::make_shared<UsbPath>(unit, UsbPath::kRead, config_));
  }
}

// Handles opened on the device keep its models, which fail every request now.
void UsbHost::Remove(const std::shared_ptr<UsbUnit>& unit) {
  unit->Gone();
  for (const char* suffix : {"", "\\PIPE00", "\\PIPE01"}) {
    machine_.Unplug(unit->path() + suffix);
    machine_.RemoveDevice(unit->path() + suffix);
  }
}

void UsbHost::Rescan() {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) return;
  // The units let go here end after the lock is let go: a unit's end takes the unit's own lock,
  // which a thread that runs libusb's events for it may hold while the events wait for this
  // host's lock (in Hotplug). The news is logged after it too: the arrivals' device IDs are read
  // through libusb's events.
  std::vector<std::shared_ptr<UsbUnit>> dropped, arrived;
  std::vector<std::string> still_image_paths;  // of the arrived units, "" for none
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<UsbUnit>> kept;
    for (const auto& unit : units_) {
      const bool present =
          !unit->gone() && std::find(list, list + count, unit->device()) != list + count;
      if (present) {
        kept.push_back(unit);
      } else {
        Remove(unit);
        dropped.push_back(unit);
      }
    }
    for (ssize_t i = 0; i < count; ++i) {
      const bool known = std::any_of(kept.begin(), kept.end(),
                                     [&](const auto& unit) { return unit->device() == list[i]; });
      if (known) continue;
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
      const DeviceQuirks quirks = config_.QuirksOf(d.idVendor, d.idProduct);
      auto unit = std::make_shared<UsbUnit>(context_, list[i], quirks, config_.KeepUsblp(quirks));
      if (!unit->printer().usable() && !unit->scanner().usable()) continue;
      Add(unit);
      kept.push_back(unit);
      arrived.push_back(unit);
    }
    libusb_free_device_list(list, 1);
    units_ = std::move(kept);
    const std::vector<std::shared_ptr<UsbUnit>> scanners = StillImageOrder(units_);
    for (size_t n = 0; n < scanners.size(); ++n) {
      machine_.AddDevice(StillImagePath(n),
                         std::make_shared<UsbPath>(scanners[n], UsbPath::kStillImage, config_));
    }
    for (size_t n = scanners.size(); n < still_images_; ++n)
      machine_.RemoveDevice(StillImagePath(n));
    still_images_ = scanners.size();
    for (const auto& unit : arrived) {
      const auto at = std::find(scanners.begin(), scanners.end(), unit);
      still_image_paths.push_back(at == scanners.end() ? ""
                                                       : StillImagePath(at - scanners.begin()));
    }
  }
  for (const auto& unit : dropped) Log(Priority::kInfo, unit->name() + " left");
  for (size_t i = 0; i < arrived.size(); ++i)
    Log(Priority::kInfo, Arrival(*arrived[i], still_image_paths[i]));
  started_ = true;
}

std::string UsbHost::Arrival(UsbUnit& unit, const std::string& still_image_path) {
  std::string line = unit.name() + (started_ ? " arrived" : " found");
  std::string id;
  if (unit.printer().usable()) {
    const std::string model = unit.DeviceId(&id) ? ModelOf(id) : std::string();
    if (!model.empty()) {
      line += ", model " + model;
    } else {
      line += id.empty() ? ", device ID not read" : ", its device ID names no model";
    }
  }
  line += ", serves";
  if (unit.printer().usable())
    line +=
        " " + unit.path() + " (printer interface " + std::to_string(unit.printer().number) + ")";
  if (!still_image_path.empty())
    line += std::string(unit.printer().usable() ? "," : "") + " " + still_image_path +
            " (scanner interface " + std::to_string(unit.scanner().number) + ")";
  return line;
}

std::string UsbHost::Resolve(uint16_t vendor_id, uint16_t product_id, const std::string& match) {
  if (!hotplug_) Rescan();
  std::vector<std::shared_ptr<UsbUnit>> units;
  {
    std::lock_guard<std::mutex> lock(mu_);
    units = units_;
  }
  for (const auto& unit : units) {
    const libusb_device_descriptor& d = unit->descriptor();
    if (unit->gone() || d.idVendor != vendor_id || d.idProduct != product_id ||
        !unit->printer().usable())
      continue;
    std::string id;
    if (unit->DeviceId(&id) && MatchesDeviceId(id, match)) return unit->path();
  }
  return std::string();
}

std::vector<devhost::ListedDevice> UsbHost::List() {
  if (!hotplug_) Rescan();
  std::vector<std::shared_ptr<UsbUnit>> units;
  {
    std::lock_guard<std::mutex> lock(mu_);
    units = units_;
  }
  std::vector<devhost::ListedDevice> listed;
  for (const auto& unit : units) {
    const libusb_device_descriptor& d = unit->descriptor();
    if (!unit->printer().usable()) continue;
    std::string id;
    if (!unit->DeviceId(&id)) id.clear();
    listed.push_back({devhost::Transport::kUsbPipes, d.idVendor, d.idProduct, unit->path(), id});
  }
  const std::vector<std::shared_ptr<UsbUnit>> scanners = StillImageOrder(units);
  for (size_t n = 0; n < scanners.size(); ++n) {
    const libusb_device_descriptor& d = scanners[n]->descriptor();
    listed.push_back(
        {devhost::Transport::kStillImage, d.idVendor, d.idProduct, StillImagePath(n), ""});
  }
  return listed;
}

}  // namespace tmx::hw
