// The USB side of the device host: one libusb context with a thread that looks for hotplug news
// (the events of transfers are run by the threads that start them, or by their unit), the attached
// devices that have a printer or a scanner interface, their paths in the machine, the resolver's
// answer, and unplug and replug (libusb hotplug where the system has it, else a new look at the bus
// on every resolve).
#ifndef TULMEX_HW_USB_HOST_H
#define TULMEX_HW_USB_HOST_H

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devhost/machine.h"
#include "hw/config.h"
#include "hw/usb_unit.h"

namespace tmx::hw {

class UsbHost {
 public:
  UsbHost(devhost::Machine& machine, const HostConfig& config);
  ~UsbHost();
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  // Starts libusb and puts the attached devices into the machine. False with *error when libusb
  // cannot start.
  bool Start(std::string* error);
  // Ends every transfer and the threads.
  void Stop();

  // The resolver's answer: the path of an attached device with these ids whose device ID holds
  // the match text; "" for none.
  std::string Resolve(uint16_t vendor_id, uint16_t product_id, const std::string& match);
  // The attached devices for the host's listing: the driver paths of the printer interfaces
  // with their device IDs, and the still-image devices.
  std::vector<devhost::ListedDevice> List();

 private:
  static int LIBUSB_CALL Hotplug(libusb_context* context, libusb_device* device,
                                 libusb_hotplug_event event, void* self);
  // Looks at the bus: puts the devices that arrived into the machine and takes out those that
  // left, and logs both.
  void Rescan();
  // The log's line of a device that arrived: found at the start, arrived after; its model by its
  // device ID, and the paths it serves with their interfaces.
  std::string Arrival(UsbUnit& unit, const std::string& still_image_path);
  void Add(const std::shared_ptr<UsbUnit>& unit);
  void Remove(const std::shared_ptr<UsbUnit>& unit);

  devhost::Machine& machine_;
  const HostConfig& config_;
  libusb_context* context_ = nullptr;
  bool hotplug_ = false;
  libusb_hotplug_callback_handle hotplug_handle_{};
  std::atomic<bool> stopping_{false};
  std::thread events_, rescanner_;
  std::mutex events_mu_;  // the hotplug look's pause
  std::condition_variable events_wake_;
  std::mutex mu_;  // units_ and the still-image numbering; rescans one at a time
  std::condition_variable changed_;
  bool rescan_ = false;
  std::vector<std::shared_ptr<UsbUnit>> units_;
  size_t still_images_ = 0;           // "\\.\USBSCAN<n>" paths in the machine
  std::atomic<bool> started_{false};  // the first look at the bus is over
};

}  // namespace tmx::hw

#endif  // TULMEX_HW_USB_HOST_H
