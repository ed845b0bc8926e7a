#include "hw/usb_unit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "hw/device_id.h"
#include "hw/usb_causes.h"

namespace tmx::hw {
namespace {

constexpr uint32_t kDeviceIdWaitMs = 2000;
// A waited-for transfer ends at its own time-out; past it by this much it is cancelled, and it is
// given as long again to end.
constexpr uint32_t kEndGraceMs = 2000;
// How long a unit that ends, or lets go of its device file, waits for its transfers to end once
// they were cancelled.
constexpr uint32_t kDrainWaitMs = 5000;
// The longest one run of libusb's events waits, so that the events' thread sees a stop soon.
constexpr long kEventsWaitUs = 100000;
// How long the thread that starts an overlapped transfer runs libusb's events for it before it
// leaves it to the unit's events thread: a transfer that ends in that time is answered at once,
// with no other thread between the device and the answer. Meanwhile the starter's other
// requests wait, and its own wait for a pending transfer begins that much later; so it is short
// beside any client's time-out, and at most half the transfer's own time-out, so that a transfer
// that runs to its time-out is still answered as pending first.
constexpr uint32_t kStarterEventsMs = 50;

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

// One transfer in flight: what its callback needs, kept apart from the unit.
struct Flight {
  std::shared_ptr<UsbFlights> flights;
  std::shared_ptr<devhost::Transfer> transfer;
  std::vector<uint8_t> control;  // a control transfer's setup packet and data; empty for bulk
  bool gated = false;            // on the status exchange's endpoints, not a part of it
  // The end flag of the thread that runs libusb's events for this transfer, while one does.
  int* ended = nullptr;
};

// The bytes of a waited-for transfer: a base of Waited, so that they exist before the Transfer
// base is given their address.
struct WaitedBytes {
  explicit WaitedBytes(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  std::vector<uint8_t> bytes;
};

// A transfer that the thread which started it waits for. It holds its own bytes, so that one
// that will not end after its cancel may be left to the device.
class Waited final : private WaitedBytes, public devhost::Transfer {
 public:
  Waited(bool read, std::vector<uint8_t> bytes)
      : WaitedBytes(std::move(bytes)),
        Transfer(read, WaitedBytes::bytes.data(), static_cast<DWORD>(WaitedBytes::bytes.size())) {}

  void End(Result result, DWORD transferred) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    result_ = result;
    moved_ = std::min(transferred, size());
  }
  // The outcome, once End was called.
  Result Outcome(DWORD* moved) {
    std::lock_guard<std::mutex> lock(mu_);
    *moved = moved_;
    return result_;
  }

 private:
  std::mutex mu_;
  bool ended_ = false;
  Result result_ = Result::Done();
  DWORD moved_ = 0;
};

// The outcome of a transfer that libusb has ended.
Result OutcomeOf(const libusb_transfer* transfer, bool gone) {
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return Result::Done();
    case LIBUSB_TRANSFER_TIMED_OUT:
      return transfer->actual_length > 0 ? Result::Done() : Result::Fail(TULMEX_ERROR_SEM_TIMEOUT);
    case LIBUSB_TRANSFER_CANCELLED:
      return Result::Fail(gone ? TULMEX_ERROR_DEVICE_NOT_CONNECTED
                               : TULMEX_ERROR_OPERATION_ABORTED);
    case LIBUSB_TRANSFER_NO_DEVICE:
      return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
    default:
      return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
  }
}

}  // namespace

struct UsbFlights {
  std::mutex mu;
  // A transfer ended, or an exchange ended.
  std::condition_variable changed;
  // The events' thread's: a transfer in flight that no starter runs the events for, or the stop.
  // Apart from `changed`, so that the thread sleeps through the transfers that their starters
  // run.
  std::condition_variable unawaited;
  std::map<libusb_transfer*, std::shared_ptr<devhost::Transfer>> live;
  // Bulk endpoints that stalled: cleared before their next transfer (not in the callback, where
  // no request may be made of the device).
  std::set<uint8_t> halted;
  // Transfers in flight whose starter runs libusb's events for them: while every transfer in
  // flight is one such, the events' thread sleeps.
  size_t awaited = 0;
  int gated = 0;          // transfers in flight on the status exchange's endpoints, not of it
  bool exchange = false;  // a status exchange waits or runs
  bool gone = false;
  bool stopping = false;
};

namespace {

// Runs on the thread that runs libusb's events, with libusb's own locks held: it takes only the
// flights' lock, and hands the outcome on. The transfer's end flag is set once the outcome is
// handed on, so that the thread which waits for it finds the outcome there.
void LIBUSB_CALL Ended(libusb_transfer* transfer) {
  auto* flight = static_cast<Flight*>(transfer->user_data);
  UsbFlights& flights = *flight->flights;
  bool gone = false;
  {
    std::lock_guard<std::mutex> lock(flights.mu);
    gone = flights.gone;
    if (transfer->status == LIBUSB_TRANSFER_STALL && transfer->type == LIBUSB_TRANSFER_TYPE_BULK)
      flights.halted.insert(transfer->endpoint);
  }
  auto moved = static_cast<DWORD>(std::max(transfer->actual_length, 0));
  devhost::Transfer& t = *flight->transfer;
  if (!flight->control.empty()) {
    moved = std::min<DWORD>(moved, t.size());
    if (moved > 0) std::memcpy(t.data(), flight->control.data() + LIBUSB_CONTROL_SETUP_SIZE, moved);
  }
  t.End(OutcomeOf(transfer, gone), moved);
  {
    std::lock_guard<std::mutex> lock(flights.mu);
    flights.live.erase(transfer);
    if (flight->gated) --flights.gated;
    if (flight->ended != nullptr) {
      *flight->ended = 1;
      --flights.awaited;
    }
    flights.changed.notify_all();
  }
  libusb_free_transfer(transfer);
  delete flight;
}

// One run of libusb's events, `wait_us` at most or until *ended is set (may be null), with the
// flights' lock held around it but not during it. When the events cannot be run (the device's
// file is gone), the transfers are told to end, and the next try comes a little later.
void RunEventsOnce(libusb_context* context, UsbFlights& flights, std::unique_lock<std::mutex>& lock,
                   long wait_us, int* ended) {
  lock.unlock();
  timeval wait{0, wait_us};
  const int rc = libusb_handle_events_timeout_completed(context, &wait, ended);
  lock.lock();
  if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED && rc != LIBUSB_ERROR_TIMEOUT) {
    for (const auto& live : flights.live) libusb_cancel_transfer(live.first);
    flights.changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Runs libusb's events while the unit has transfers in flight that no starter runs them for;
// sleeps otherwise, so that an idle host does not spin (a device's file may poll ready all the
// time) and a starter that runs them has no second thread at the events beside it.
void RunEvents(libusb_context* context, const std::shared_ptr<UsbFlights>& flights) {
  std::unique_lock<std::mutex> lock(flights->mu);
  while (!flights->stopping) {
    if (flights->live.size() == flights->awaited) {
      flights->unawaited.wait(lock);
      continue;
    }
    RunEventsOnce(context, *flights, lock, kEventsWaitUs, nullptr);
  }
}

}  // namespace

DWORD ErrorOfLibusb(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return 0;
    case LIBUSB_ERROR_ACCESS:
      return TULMEX_ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return TULMEX_ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_BUSY:
      return TULMEX_ERROR_SHARING_VIOLATION;
    case LIBUSB_ERROR_TIMEOUT:
      return TULMEX_ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_INVALID_PARAM:
      return TULMEX_ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return TULMEX_ERROR_INVALID_FUNCTION;
    default:
      return TULMEX_ERROR_GEN_FAILURE;
  }
}

UsbUnit::UsbUnit(libusb_context* context, libusb_device* device, const DeviceQuirks& quirks,
                 bool keep_usblp)
    : context_(context),
      device_(libusb_ref_device(device)),
      quirks_(quirks),
      keep_usblp_(keep_usblp),
      flights_(std::make_shared<UsbFlights>()) {
  bus_ = libusb_get_bus_number(device);
  address_ = libusb_get_device_address(device);
  char path[32];
  std::snprintf(path, sizeof path, "\\\\.\\TMXUSB-%03u-%03u", bus_, address_);
  path_ = path;
  node_ = UsbNode(bus_, address_);
  libusb_get_device_descriptor(device, &descriptor_);
  char name[48];
  std::snprintf(name, sizeof name, "USB device %03u/%03u %04x:%04x", bus_, address_,
                descriptor_.idVendor, descriptor_.idProduct);
  name_ = name;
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
  const bool drained = Drained(kDrainWaitMs);
  {
    std::lock_guard<std::mutex> lock(flights_->mu);
    flights_->stopping = true;
    flights_->unawaited.notify_all();
  }
  if (events_.joinable()) {
    if (events_.get_id() == std::this_thread::get_id()) {
      events_.detach();
    } else {
      events_.join();
    }
  }
  if (!drained) {
    // libusb still has transfers on the device file: it stays open rather than be closed under
    // them.
    std::fprintf(stderr, "tulmex-devhost: %s: transfers did not end; its device stays open\n",
                 path_.c_str());
    return;
  }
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
  if (gone_) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
  if (!interface.usable()) return Result::Fail(TULMEX_ERROR_FILE_NOT_FOUND);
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
      if (rc == LIBUSB_ERROR_NO_DEVICE) {
        gone_ = true;
      } else if (rc == LIBUSB_ERROR_ACCESS) {
        RefusedLocked(interface, "access", Priority::kError, [this] { return AccessCause(node_); });
      } else {
        RefusedLocked(interface, libusb_error_name(rc), Priority::kWarning,
                      [this, rc] { return "cannot open " + node_ + ": " + libusb_error_name(rc); });
      }
      return Result::Fail(ErrorOfLibusb(rc));
    }
  }
  // A kernel driver holds the interface: only usblp on a printer interface is taken from it.
  if (libusb_kernel_driver_active(handle_, interface.number) == 1) {
    const std::string driver = KernelDriverOf(node_, interface.number);
    const std::string held = "held by the kernel driver " + (driver.empty() ? "(unnamed)" : driver);
    if (interface.interface_class != LIBUSB_CLASS_PRINTER || keep_usblp_) {
      const bool kept = interface.interface_class == LIBUSB_CLASS_PRINTER;
      RefusedLocked(interface, "driver " + driver, Priority::kWarning,
                    [&] { return kept ? held + ", which keep-usblp = yes leaves bound" : held; });
      return Result::Fail(TULMEX_ERROR_SHARING_VIOLATION);
    }
    const int detach = libusb_detach_kernel_driver(handle_, interface.number);
    if (detach != 0) {
      RefusedLocked(interface, "detach " + driver, Priority::kWarning, [&] {
        return held + ", which did not let go of it: " + libusb_error_name(detach);
      });
      return Result::Fail(TULMEX_ERROR_SHARING_VIOLATION);
    }
    claimed.detached = true;
  }
  int rc = libusb_claim_interface(handle_, interface.number);
  if (rc == 0 && interface.alternate != 0)
    rc = libusb_set_interface_alt_setting(handle_, interface.number, interface.alternate);
  if (rc != 0) {
    libusb_release_interface(handle_, interface.number);
    if (claimed.detached) libusb_attach_kernel_driver(handle_, interface.number);
    claimed.detached = false;
    if (rc != LIBUSB_ERROR_NO_DEVICE) {
      RefusedLocked(interface, libusb_error_name(rc), Priority::kWarning, [this, rc] {
        return rc == LIBUSB_ERROR_BUSY ? ClaimHolderCause(node_)
                                       : std::string("the claim failed: ") + libusb_error_name(rc);
      });
    }
    return Result::Fail(ErrorOfLibusb(rc));
  }
  claimed.count = 1;
  refused_.erase(interface.number);
  return Result::Done();
}

void UsbUnit::RefusedLocked(const BulkInterface& interface, const std::string& kind,
                            Priority priority, const std::function<std::string()>& cause) {
  std::string& last = refused_[interface.number];
  if (last == kind) return;
  last = kind;
  const char* role = interface.interface_class == LIBUSB_CLASS_PRINTER ? "printer" : "scanner";
  Log(priority, name_ + ": " + role + " interface " + std::to_string(interface.number) +
                    " refused: " + cause());
}

void UsbUnit::IdUnreadable(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (id_unreadable_ == why) return;
    id_unreadable_ = why;
  }
  Log(Priority::kWarning, name_ + ": device ID unreadable: " + why);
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
  // The device file stays open only while an interface is claimed, and is closed only once no
  // transfer is on it.
  if (!any && handle_ != nullptr) {
    CancelAll();
    if (!Drained(kDrainWaitMs)) return;
    libusb_close(handle_);
    handle_ = nullptr;
  }
}

libusb_device_handle* UsbUnit::Handle() {
  std::lock_guard<std::mutex> lock(mu_);
  return handle_;
}

Result UsbUnit::Submit(libusb_transfer* transfer, uint32_t wait_ms, int* ended) {
  auto* flight = static_cast<Flight*>(transfer->user_data);
  int rc = LIBUSB_ERROR_NO_DEVICE;
  {
    std::unique_lock<std::mutex> lock(flights_->mu);
    if (flight->gated && !flights_->changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                                     [this] { return !flights_->exchange; })) {
      rc = LIBUSB_ERROR_TIMEOUT;
    } else if (!flights_->gone) {
      rc = libusb_submit_transfer(transfer);
    }
    if (rc == 0) {
      flights_->live[transfer] = flight->transfer;
      if (flight->gated) ++flights_->gated;
      flight->ended = ended;
      if (ended != nullptr) ++flights_->awaited;
      if (!events_.joinable()) events_ = std::thread(RunEvents, context_, flights_);
      if (ended == nullptr) flights_->unawaited.notify_all();
      return Result::Done();
    }
  }
  libusb_free_transfer(transfer);
  delete flight;
  return Result::Fail(ErrorOfLibusb(rc));
}

bool UsbUnit::Await(int& ended, uint32_t wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock<std::mutex> lock(flights_->mu);
  while (ended == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    RunEventsOnce(context_, *flights_, lock, std::min<long>(left, kEventsWaitUs), &ended);
  }
  return true;
}

bool UsbUnit::Leave(libusb_transfer* transfer, const int& ended) {
  std::lock_guard<std::mutex> lock(flights_->mu);
  if (ended != 0) return true;
  // Not ended, so still in flight: its flight is there until its end.
  static_cast<Flight*>(transfer->user_data)->ended = nullptr;
  --flights_->awaited;
  flights_->unawaited.notify_all();
  return false;
}

bool UsbUnit::RunToEnd(libusb_transfer* transfer, int& ended, uint32_t wait_ms) {
  if (Await(ended, wait_ms)) return true;
  {
    std::lock_guard<std::mutex> lock(flights_->mu);
    if (ended == 0) libusb_cancel_transfer(transfer);
  }
  return Await(ended, kEndGraceMs) || Leave(transfer, ended);
}

Result UsbUnit::SubmitBulk(uint8_t endpoint, const std::shared_ptr<devhost::Transfer>& transfer,
                           uint32_t timeout_ms, bool in_exchange, int* ended,
                           libusb_transfer** submitted) {
  if (gone_) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return Result::Fail(TULMEX_ERROR_INVALID_HANDLE);
  bool halted = false;
  {
    std::lock_guard<std::mutex> lock(flights_->mu);
    halted = flights_->halted.erase(endpoint) > 0;
  }
  // The endpoint is cleared so that this transfer may go through.
  if (halted) libusb_clear_halt(handle, endpoint);
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (t == nullptr) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
  const bool gated =
      !in_exchange && printer_.usable() && (endpoint == printer_.in || endpoint == printer_.out);
  auto* flight = new Flight{flights_, transfer, {}, gated};
  libusb_fill_bulk_transfer(t, handle, endpoint, transfer->data(),
                            static_cast<int>(transfer->size()), Ended, flight, timeout_ms);
  *submitted = t;
  return Submit(t, timeout_ms, ended);
}

Result UsbUnit::StartBulk(uint8_t endpoint, const std::shared_ptr<devhost::Transfer>& transfer,
                          uint32_t timeout_ms, bool in_exchange) {
  int ended = 0;
  libusb_transfer* t = nullptr;
  const Result started = SubmitBulk(endpoint, transfer, timeout_ms, in_exchange, &ended, &t);
  if (started.ok && !Await(ended, std::min(kStarterEventsMs, timeout_ms / 2))) Leave(t, ended);
  return started;
}

bool UsbUnit::BeginExchange(uint32_t wait_ms) {
  std::unique_lock<std::mutex> lock(flights_->mu);
  flights_->exchange = true;
  if (flights_->changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                 [this] { return flights_->gated == 0; }))
    return true;
  flights_->exchange = false;
  flights_->changed.notify_all();
  return false;
}

void UsbUnit::EndExchange() {
  std::lock_guard<std::mutex> lock(flights_->mu);
  flights_->exchange = false;
  flights_->changed.notify_all();
}

void UsbUnit::Cancel(const devhost::Transfer* transfer) {
  std::lock_guard<std::mutex> lock(flights_->mu);
  for (const auto& [t, live] : flights_->live)
    if (live.get() == transfer) libusb_cancel_transfer(t);
}

Result UsbUnit::Bulk(uint8_t endpoint, uint8_t* data, DWORD size, DWORD* moved, uint32_t timeout_ms,
                     bool in_exchange) {
  *moved = 0;
  const bool read = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  auto waited = std::make_shared<Waited>(
      read, read ? std::vector<uint8_t>(size) : std::vector<uint8_t>(data, data + size));
  int ended = 0;
  libusb_transfer* t = nullptr;
  const Result started = SubmitBulk(endpoint, waited, timeout_ms, in_exchange, &ended, &t);
  if (!started.ok) return started;
  if (!RunToEnd(t, ended, timeout_ms + kEndGraceMs)) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
  const Result result = waited->Outcome(moved);
  if (read && *moved > 0) std::memcpy(data, waited->data(), *moved);
  return result;
}

Result UsbUnit::ControlIn(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                          uint8_t* data, uint16_t size, DWORD* got, uint32_t timeout_ms) {
  *got = 0;
  if (gone_) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return Result::Fail(TULMEX_ERROR_INVALID_HANDLE);
  auto waited = std::make_shared<Waited>(true, std::vector<uint8_t>(size));
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (t == nullptr) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
  auto* flight =
      new Flight{flights_, waited, std::vector<uint8_t>(LIBUSB_CONTROL_SETUP_SIZE + size), false};
  libusb_fill_control_setup(flight->control.data(), request_type, request, value, index, size);
  libusb_fill_control_transfer(t, handle, flight->control.data(), Ended, flight, timeout_ms);
  int ended = 0;
  const Result started = Submit(t, 0, &ended);
  if (!started.ok) return started;
  if (!RunToEnd(t, ended, timeout_ms + kEndGraceMs)) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
  DWORD moved = 0;
  const Result result = waited->Outcome(&moved);
  // A control transfer's stall is the device's refusal, not a halted endpoint.
  if (result.ok || moved > 0) {
    std::memcpy(data, waited->data(), moved);
    *got = moved;
  }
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
  std::string text, why;
  if (!result.ok) {
    if (!gone_)
      IdUnreadable(result.error == TULMEX_ERROR_SEM_TIMEOUT
                       ? "no answer to the request within " + std::to_string(kDeviceIdWaitMs) +
                             " ms"
                       : "the request failed (error " + std::to_string(result.error) + ")");
    return false;
  }
  if (!DeviceIdText(reply, got, &text, &why)) {
    IdUnreadable(why);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  id_unreadable_.clear();
  device_id_ = text;
  *id = text;
  return true;
}

void UsbUnit::Gone() {
  gone_ = true;
  {
    std::lock_guard<std::mutex> lock(flights_->mu);
    flights_->gone = true;
  }
  CancelAll();
}

void UsbUnit::CancelAll() {
  std::lock_guard<std::mutex> lock(flights_->mu);
  for (const auto& live : flights_->live) libusb_cancel_transfer(live.first);
}

bool UsbUnit::Drained(uint32_t wait_ms) {
  std::unique_lock<std::mutex> lock(flights_->mu);
  return flights_->changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                    [this] { return flights_->live.empty(); });
}

}  // namespace tmx::hw
