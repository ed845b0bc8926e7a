// The machine a device host serves: the devices at their paths, the handles opened on them with
// the share rules of the system, and the service table. One machine serves the in-process test
// host or, inside a host program, every process of a runtime folder.
#ifndef TULMEX_DEVHOST_MACHINE_H
#define TULMEX_DEVHOST_MACHINE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devhost/device_model.h"
#include "devhost/service_table.h"

namespace tmx::devhost {

constexpr DWORD kGenericRead = 0x80000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kFileShareRead = 1;
constexpr DWORD kFileShareWrite = 2;

struct OpenRequest {
  std::string path;
  DWORD access = 0, share = 0, disposition = 0, flags = 0;
  uint32_t owner = 0;  // who opens: a process id, so that a process's handles can be dropped
};

// A device that tells its handles apart: each control request reaches it with the handle it came
// on, and it hears of each of its handles that closes, also when the process that opened it ended.
class HandleAwareDevice : public DeviceModel {
 public:
  virtual Result ControlOn(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size,
                           uint8_t* out, DWORD out_size, DWORD* returned) = 0;
  virtual void Closed(uint32_t handle) = 0;
  // Hears of each handle opened on it before the open is answered; a failure refuses the open
  // with its error (a real device whose interface another program holds).
  virtual Result Opened(uint32_t handle) {
    (void)handle;
    return Result::Done();
  }
};

// How a client reaches a device the host serves.
enum class Transport : uint32_t {
  kUsbPipes = 1,    // the product's USB driver: a control path with "\\PIPE00" and "\\PIPE01"
  kStillImage = 2,  // a still-image device "\\.\\USBSCAN<n>"
  kParallel = 3,    // the parallel port: "LPT1" or the ECP driver's device
};

// A device the host serves, as its listing gives it.
struct ListedDevice {
  Transport transport = Transport::kUsbPipes;
  uint16_t vendor_id = 0, product_id = 0;  // 0 on the parallel port
  std::string path;                        // the path a client opens
  // The IEEE 1284 device ID as the device gives it (bytes, not checked in any way); on the USB
  // pipes the text the resolver finds the device by. Empty when the host does not know it.
  std::string device_id;
};

class Machine {
 public:
  Machine();

  // Puts a device at a path ("\\.\VARNODC" ...), replacing one that was there.
  void AddDevice(const std::string& path, std::shared_ptr<DeviceModel> device);
  void RemoveDevice(const std::string& path);
  std::shared_ptr<DeviceModel> Device(const std::string& path) const;

  // Unplugs the device at a path, as a USB device that is pulled out: it stays in the machine,
  // but opens give ERROR_FILE_NOT_FOUND and the resolver does not find it, and every request on a
  // handle opened before fails with ERROR_DEVICE_NOT_CONNECTED, also once the device is plugged
  // in again (the handle was on the device that went away). Plug makes it open again.
  void Unplug(const std::string& path);
  void Plug(const std::string& path);

  // Opens a device: ERROR_FILE_NOT_FOUND for a path without a device, ERROR_SHARING_VIOLATION when
  // the access asked for or the sharing offered clashes with a handle already open on it (share
  // mode 0 opens exclusively). Returns a handle number (never 0), or 0 with *error.
  uint32_t Open(const OpenRequest& request, DWORD* error);
  bool Close(uint32_t handle, DWORD* error);
  // Closes every handle that `owner` opened (the process ended).
  void CloseAllOf(uint32_t owner);

  Result Control(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                 DWORD out_size, DWORD* returned);
  Result Read(uint32_t handle, uint8_t* out, DWORD size, DWORD* transferred);
  Result Write(uint32_t handle, const uint8_t* in, DWORD size, DWORD* transferred);
  Result GetTimeouts(uint32_t handle, DWORD (&timeouts)[5]);
  Result SetTimeouts(uint32_t handle, const DWORD (&timeouts)[5]);
  // Starts an overlapped read or write on a device that ends its transfers on its own time:
  // true with *result (Done: started, the device ends it later; else why it did not start) and
  // *device, the device that ends it (null when it did not start). False when the handle's
  // device is not such a device: the transfer goes through Read or Write.
  bool Start(uint32_t handle, const std::shared_ptr<Transfer>& transfer, Result* result,
             std::shared_ptr<OverlappedDevice>* device);

  // The resolver's view of the USB devices behind the product's driver: a device with these ids
  // whose match text is `match` is reached at `path`.
  void AddUsbDriverDevice(uint16_t vendor_id, uint16_t product_id, const std::string& match,
                          const std::string& path);
  // The path of the device that the resolver finds for these ids and match text; "" for none.
  std::string Resolve(uint16_t vendor_id, uint16_t product_id, const std::string& match) const;
  // Resolves with `resolve` in place of the driver devices added (a host of real devices looks at
  // the devices attached at the time of the request). Set before serving.
  using Resolver =
      std::function<std::string(uint16_t vendor_id, uint16_t product_id, const std::string& match)>;
  void SetResolver(Resolver resolve) { resolver_ = std::move(resolve); }

  // Adds what lists some of the devices served (a host program adds one for each kind of device
  // it serves). Called on the host's threads while no request is at a device. Set before
  // serving.
  using Lister = std::function<std::vector<ListedDevice>()>;
  void AddLister(Lister list) { listers_.push_back(std::move(list)); }
  // What the listers give, but for devices that are not (or no longer) at their paths or are
  // unplugged.
  std::vector<ListedDevice> ListDevices();

  // While held, control requests with `code` to the device at `path` wait, before they reach the
  // device, until the hold ends; other requests go on meanwhile. Ending it lets them all through.
  void HoldControl(const std::string& path, DWORD code, bool hold);
  // Requests waiting at a hold now.
  size_t HeldRequests() const;
  // Ends every hold (the host stops: no request may stay waiting).
  void ReleaseHolds();

  // Calls `observe` with each control request that reaches the device at `path`, just before it
  // does. Requests reach devices one at a time, so it sees them in the devices' order.
  using ControlObserver = std::function<void(DWORD code, const uint8_t* in, DWORD in_size)>;
  void ObserveControls(const std::string& path, ControlObserver observe);

  // Runs `change` while no request is at a device, so that it may change what the devices answer
  // from while requests arrive.
  void WhileIdle(const std::function<void()>& change);

  // The path that a handle was opened with ("" for none), and the handles open now.
  std::string PathOf(uint32_t handle) const;
  size_t OpenHandles() const;

  ServiceTable& Services() { return services_; }
  // The system directory the service manager's driver paths are built from.
  const std::string& SystemDirectory() const { return system_directory_; }
  void SetSystemDirectory(const std::string& directory) { system_directory_ = directory; }

 private:
  struct Open_ {
    std::string path;
    DWORD access, share;
    uint32_t owner;
    std::shared_ptr<DeviceModel> device;
    uint32_t plugging;  // the path's plugging when it was opened
  };
  // The device of a handle, or null with *error: ERROR_INVALID_HANDLE, or
  // ERROR_DEVICE_NOT_CONNECTED once its device was unplugged. Takes mu_.
  std::shared_ptr<DeviceModel> DeviceOf(uint32_t handle, DWORD* error) const;
  // Calls `call` with the handle's device: one request at a time (under request_mu_), except for
  // a device that takes requests concurrently (a ConcurrentDevice).
  template <typename Call>
  Result Reach(uint32_t handle, Call call);
  // Waits while control requests of `code` on the handle's path are held.
  void PassHold(uint32_t handle, DWORD code);
  uint32_t PluggingOf(const std::string& path) const;  // mu_ held

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<DeviceModel>> devices_;
  std::set<std::string> unplugged_;
  // How often each path was unplugged: a handle opened at another count is on a device gone.
  std::map<std::string, uint32_t> pluggings_;
  std::set<std::pair<std::string, DWORD>> holds_;
  size_t held_ = 0;
  std::condition_variable hold_ended_;
  std::map<uint32_t, Open_> handles_;
  std::map<std::string, std::vector<ControlObserver>> control_observers_;
  struct UsbDriverDevice {
    uint16_t vendor_id, product_id;
    std::string match, path;
  };
  std::vector<UsbDriverDevice> usb_devices_;
  Resolver resolver_;
  std::vector<Lister> listers_;
  uint32_t next_handle_ = 1;
  std::string system_directory_ = "C:\\WINDOWS\\system32";
  ServiceTable services_;
  // Requests reach the devices one at a time, but for those of devices that end their transfers
  // on their own time. Taken before mu_ where both are held.
  mutable std::mutex request_mu_;
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_MACHINE_H
