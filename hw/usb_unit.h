// One attached USB device as the host uses it: its interfaces for the pipes and the still-image
// path, claims that last while clients have handles open on them, bulk and control transfers
// through libusb's asynchronous interface, and its IEEE 1284 device ID.
#ifndef TULMEX_HW_USB_UNIT_H
#define TULMEX_HW_USB_UNIT_H

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "devhost/device_model.h"
#include "hw/config.h"

namespace tmx::hw {

using devhost::DWORD;
using devhost::Result;

constexpr DWORD kErrorSemTimeout = 121;
constexpr DWORD kErrorOperationAborted = 995;

// An interface with a pair of bulk endpoints.
struct BulkInterface {
  int number = -1;  // none
  int alternate = 0;
  uint8_t out = 0, in = 0;
  uint8_t interface_class = 0;
  bool usable() const { return number >= 0 && out != 0 && in != 0; }
};

class UsbUnit {
 public:
  // Takes a reference on `device`. The printer interface is the configured one, else the first
  // printer-class (7/1/2) one; the scanner interface the configured one, else the first
  // image-class (6) one.
  // `context` is the one `device` belongs to: a transfer runs its events while it waits.
  UsbUnit(libusb_context* context, libusb_device* device, const DeviceQuirks& quirks,
          bool keep_usblp);
  ~UsbUnit();
  UsbUnit(const UsbUnit&) = delete;
  UsbUnit& operator=(const UsbUnit&) = delete;

  libusb_device* device() const { return device_; }
  uint8_t bus() const { return bus_; }
  uint8_t address() const { return address_; }
  const libusb_device_descriptor& descriptor() const { return descriptor_; }
  const BulkInterface& printer() const { return printer_; }
  const BulkInterface& scanner() const { return scanner_; }
  const DeviceQuirks& quirks() const { return quirks_; }
  // The driver path the resolver answers: "\\.\TMXUSB-BBB-AAA".
  const std::string& path() const { return path_; }

  // Claims the interface for one more handle; the first claim takes it from the system:
  // ERROR_SHARING_VIOLATION when another program or a kernel driver other than usblp on a
  // printer interface holds it (or usblp while keep-usblp is set), ERROR_ACCESS_DENIED without
  // permission, ERROR_DEVICE_NOT_CONNECTED once the device is gone. The last release gives it
  // back and binds usblp again where it was detached.
  Result Claim(const BulkInterface& interface);
  void Release(const BulkInterface& interface);

  // One bulk transfer on a claimed interface, ended by the device, by `timeout_ms` or by Cancel.
  // A read that times out with bytes gives them.
  Result Bulk(uint8_t endpoint, uint8_t* data, DWORD size, DWORD* moved, uint32_t timeout_ms);
  // One control IN transfer.
  Result ControlIn(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                   uint8_t* data, uint16_t size, DWORD* got, uint32_t timeout_ms);

  // The device ID of the printer interface, read once (GET_DEVICE_ID) and kept. Claims the
  // interface for the read unless a client holds it.
  bool DeviceId(std::string* id);

  // The device was unplugged: every request fails from now on; transfers in flight end.
  void Gone();
  bool gone() const { return gone_; }
  // Ends the transfers in flight (the host stops).
  void CancelAll();

 private:
  struct Claimed {
    int count = 0;
    bool detached = false;
  };
  Result Submit(libusb_transfer* transfer, DWORD* moved);

  libusb_context* context_;
  libusb_device* device_;
  DeviceQuirks quirks_;
  bool keep_usblp_;
  uint8_t bus_ = 0, address_ = 0;
  int configuration_index_ = 0;
  libusb_device_descriptor descriptor_{};
  BulkInterface printer_, scanner_;
  std::string path_;
  std::atomic<bool> gone_{false};

  std::mutex mu_;
  libusb_device_handle* handle_ = nullptr;
  std::map<int, Claimed> claims_;
  std::optional<std::string> device_id_;
  std::mutex inflight_mu_;
  std::map<libusb_transfer*, bool> inflight_;
};

// A libusb result as the system's error code.
DWORD ErrorOfLibusb(int code);

}  // namespace tmx::hw

#endif  // TULMEX_HW_USB_UNIT_H
