// The umockdev testbed with our devices in it: the USB multifunction device (sysfs attributes as
// the kernel shows them, the usbfs node and its handler) and the parallel port (the ppdev node and
// its handler, /proc/sys/dev/parport as libieee1284 looks for ports). Unplug and replug, and the
// faults that live in the file system (no permission: the node's mode).
#pragma once

#include <umockdev.h>

#include <memory>
#include <string>
#include <vector>

#include "parport_model.h"
#include "parport_node.h"
#include "usb_model.h"
#include "usb_node.h"

namespace testbed {

enum class Device { kUsb, kParport };

struct BedOptions {
  bool usb = true;
  bool parallel = true;
  UsbSettings usb_settings;
  ParportSettings parport_settings;
  int bus = 1;
  int address = 2;  // the USB device's address; each replug takes the next one
  bool verbose = false;
};

class Bed {
 public:
  Bed() = default;
  ~Bed();
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;

  // Makes the testbed (and sets UMOCKDEV_DIR in this process's environment, for the command).
  bool Start(const BedOptions& options, std::string* error);
  std::string Root() const;

  bool Has(Device device) const;
  bool Plugged(Device device) const;
  bool Unplug(Device device, std::string* error);
  bool Replug(Device device, std::string* error);
  bool SetFault(Device device, const std::string& name, bool on, std::string* error);
  // The device node now: "/dev/bus/usb/001/002" or "/dev/parport0".
  std::string NodePath(Device device) const;
  std::string SysPath(Device device) const;

  UsbModel* usb() { return usb_model_.get(); }
  ParportModel* parport() { return parport_model_.get(); }

 private:
  bool PlugUsb(std::string* error);
  bool PlugParport(std::string* error);
  bool MakeNode(const std::string& devnode, std::string* error);
  void ApplyAccess(Device device);

  BedOptions options_;
  UMockdevTestbed* testbed_ = nullptr;
  std::unique_ptr<UsbModel> usb_model_;
  std::unique_ptr<ParportModel> parport_model_;
  // Every node ever plugged, kept to the end: files opened on an unplugged one still get ENODEV.
  std::vector<std::unique_ptr<UsbNode>> usb_nodes_;
  std::vector<std::unique_ptr<ParportNode>> parport_nodes_;
  std::string usb_syspath_, parport_syspath_;
  std::string usb_devnode_;
  bool usb_plugged_ = false, parport_plugged_ = false;
  int address_ = 0;
};

}  // namespace testbed
