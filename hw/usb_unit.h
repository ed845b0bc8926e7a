// One attached USB device as the host uses it: its interfaces for the pipes and the still-image
// path, claims that last while clients have handles open on them, bulk and control transfers
// through libusb's asynchronous interface (a thread of the unit runs libusb's events while any of
// its transfers is in flight, and sleeps while none is), and its IEEE 1284 device ID.
#ifndef TULMEX_HW_USB_UNIT_H
#define TULMEX_HW_USB_UNIT_H

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devhost/device_model.h"
#include "hw/config.h"
#include "hw/host_log.h"

namespace tmx::hw {

using devhost::DWORD;
using devhost::Result;

// The transfers of one unit that are in flight (usb_unit.cpp).
struct UsbFlights;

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
  // `context` is the one `device` belongs to.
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
  // The device in the host's log: "USB device BBB/AAA VVVV:PPPP".
  const std::string& name() const { return name_; }

  // Claims the interface for one more handle; the first claim takes it from the system:
  // ERROR_SHARING_VIOLATION when another program or a kernel driver other than usblp on a
  // printer interface holds it (or usblp while keep-usblp is set), ERROR_ACCESS_DENIED without
  // permission, ERROR_DEVICE_NOT_CONNECTED once the device is gone. A refusal is logged with its
  // cause, once until the interface is claimed or the cause changes (clients try again and
  // again). The last release gives it back and binds usblp again where it was detached.
  Result Claim(const BulkInterface& interface);
  void Release(const BulkInterface& interface);

  // Starts one bulk transfer of `transfer`'s bytes on a claimed interface's endpoint (an IN one
  // for a read), and runs libusb's events for it a short while, so that a transfer the device
  // ends at once has ended on return: it ends, through transfer->End on the thread that runs
  // libusb's events, when
  // the device ends it, at `timeout_ms`, or when it is cancelled (Cancel, Gone, CancelAll):
  // ERROR_OPERATION_ABORTED, or ERROR_DEVICE_NOT_CONNECTED once the device is gone. A read that
  // times out with bytes gives them. A failure when it could not start (End is not called).
  // A transfer on the printer interface's endpoints waits, `timeout_ms` at most, while a status
  // exchange runs (ERROR_SEM_TIMEOUT when it did not end in time); `in_exchange` for those of
  // the exchange itself.
  Result StartBulk(uint8_t endpoint, const std::shared_ptr<devhost::Transfer>& transfer,
                   uint32_t timeout_ms, bool in_exchange = false);
  // Tells a transfer in flight to end soon; one that is not in flight is passed over.
  void Cancel(const devhost::Transfer* transfer);
  // One bulk transfer, run to its end on the calling thread.
  Result Bulk(uint8_t endpoint, uint8_t* data, DWORD size, DWORD* moved, uint32_t timeout_ms,
              bool in_exchange = false);
  // A status request that goes out on the printer interface's bulk OUT endpoint and whose reply
  // comes on its bulk IN: it begins once no other transfer is on those endpoints (`wait_ms` at
  // most; false when they did not fall idle in time), and none starts there until it ends, so
  // that no read takes its reply and no write goes between its request and its reply.
  bool BeginExchange(uint32_t wait_ms);
  void EndExchange();
  // One control IN transfer, run to its end on the calling thread.
  Result ControlIn(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                   uint8_t* data, uint16_t size, DWORD* got, uint32_t timeout_ms);

  // The device ID of the printer interface, read once (GET_DEVICE_ID) and kept. Claims the
  // interface for the read unless a client holds it. An ID that cannot be read is logged with
  // why, once until it is read or the reason changes.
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
  libusb_device_handle* Handle();
  // Logs a refused claim of the interface unless the refusal of this `kind` was the last one
  // logged for it; `cause` is asked for only then. Called with mu_ held.
  void RefusedLocked(const BulkInterface& interface, const std::string& kind, Priority priority,
                     const std::function<std::string()>& cause);
  // Logs why the device ID cannot be read, unless that was the last reason logged.
  void IdUnreadable(const std::string& why);
  // Submits a filled transfer whose user_data is its flight; frees both when it cannot start. A
  // transfer on the exchange's endpoints first waits, `wait_ms` at most, for an exchange to end.
  // With `ended`, the caller runs libusb's events for it (Await) until it ends or the caller
  // leaves it (Leave); its end sets *ended, once its outcome is handed to its Transfer.
  Result Submit(libusb_transfer* transfer, uint32_t wait_ms, int* ended);
  // A bulk transfer filled and submitted as Submit does; *submitted receives it.
  Result SubmitBulk(uint8_t endpoint, const std::shared_ptr<devhost::Transfer>& transfer,
                    uint32_t timeout_ms, bool in_exchange, int* ended, libusb_transfer** submitted);
  // Runs libusb's events until `ended` is set, `wait_ms` at most; true when it is.
  bool Await(int& ended, uint32_t wait_ms);
  // Leaves a transfer that this thread ran the events for to the unit's events thread; true
  // when it had ended after all.
  bool Leave(libusb_transfer* transfer, const int& ended);
  // Runs the events for a transfer until it ends: `wait_ms` at most before it is cancelled, and
  // the while a cancelled transfer is given to end after. False, with the transfer left, when it
  // did not end.
  bool RunToEnd(libusb_transfer* transfer, int& ended, uint32_t wait_ms);
  // Waits until no transfer is in flight, `wait_ms` at most; true when none is.
  bool Drained(uint32_t wait_ms);

  libusb_context* context_;
  libusb_device* device_;
  DeviceQuirks quirks_;
  bool keep_usblp_;
  uint8_t bus_ = 0, address_ = 0;
  int configuration_index_ = 0;
  libusb_device_descriptor descriptor_{};
  BulkInterface printer_, scanner_;
  std::string path_, name_, node_;
  std::atomic<bool> gone_{false};

  std::mutex mu_;
  libusb_device_handle* handle_ = nullptr;
  std::map<int, Claimed> claims_;
  std::optional<std::string> device_id_;
  std::map<int, std::string> refused_;  // by interface: the kind of the last refusal logged
  std::string id_unreadable_;           // the last reason logged that the ID cannot be read
  // Shared with the transfers' callbacks and the events' thread, which may outlive the unit.
  const std::shared_ptr<UsbFlights> flights_;
  std::thread events_;  // started with the first transfer; guarded by the flights' lock
};

// A libusb result as the system's error code.
DWORD ErrorOfLibusb(int code);

}  // namespace tmx::hw

#endif  // TULMEX_HW_USB_UNIT_H
