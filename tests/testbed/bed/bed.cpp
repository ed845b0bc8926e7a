#include "bed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace testbed {

namespace {

constexpr const char* kParportNode = "/dev/parport0";

bool MakeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

std::string Take(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

}  // namespace

Bed::~Bed() {
  // The handlers go before the testbed that holds them attached.
  if (testbed_ != nullptr) g_object_unref(testbed_);
  usb_nodes_.clear();
  parport_nodes_.clear();
}

bool Bed::Start(const BedOptions& options, std::string* error) {
  options_ = options;
  address_ = options.address;
  testbed_ = umockdev_testbed_new();
  if (testbed_ == nullptr) {
    *error = "umockdev could not make a testbed";
    return false;
  }
  if (options.usb) {
    usb_model_ = std::make_unique<UsbModel>(options.usb_settings);
    if (!PlugUsb(error)) return false;
  }
  if (options.parallel) {
    parport_model_ = std::make_unique<ParportModel>(options.parport_settings);
    // libieee1284 finds ports in /proc/sys/dev/parport; umockdev serves /proc from the testbed
    // where a file exists there.
    const std::string dir = Root() + "/proc/sys/dev/parport/parport0";
    if (!MakeDirs(dir) || !WriteFile(dir + "/base-addr", "888\t1912\n") ||
        !WriteFile(dir + "/irq", "-1\n") || !WriteFile(dir + "/dma", "-1\n") ||
        !WriteFile(dir + "/modes", "PCSPP,TRISTATE,COMPAT,EPP,ECP\n")) {
      *error = "could not write the parallel port's entries under " + dir;
      return false;
    }
    if (!PlugParport(error)) return false;
  }
  return true;
}

std::string Bed::Root() const { return Take(umockdev_testbed_get_root_dir(testbed_)); }

bool Bed::Has(Device device) const {
  return device == Device::kUsb ? usb_model_ != nullptr : parport_model_ != nullptr;
}

bool Bed::Plugged(Device device) const {
  return device == Device::kUsb ? usb_plugged_ : parport_plugged_;
}

std::string Bed::NodePath(Device device) const {
  return device == Device::kUsb ? usb_devnode_ : kParportNode;
}

std::string Bed::SysPath(Device device) const {
  return device == Device::kUsb ? usb_syspath_ : parport_syspath_;
}

bool Bed::MakeNode(const std::string& devnode, std::string* error) {
  // umockdev gives the node its device numbers from the "dev" attribute; the file it opens is
  // ours to make.
  const std::string path = Root() + devnode;
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!MakeDirs(dir) || !WriteFile(path, "") || chmod(path.c_str(), 0666) != 0) {
    *error = "could not make the device node " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Bed::ApplyAccess(Device device) {
  const bool denied =
      device == Device::kUsb ? usb_model_->Fault("access") : parport_model_->Fault("access");
  const std::string path = Root() + NodePath(device);
  chmod(path.c_str(), denied ? 0000 : 0666);
}

bool Bed::PlugUsb(std::string* error) {
  char devnode[40], bus[8], address[8], busnum[8], devnum[8], dev[16], vendor[8], product[8],
      release[8];
  std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/%03d", options_.bus, address_);
  std::snprintf(bus, sizeof bus, "%03d", options_.bus);
  std::snprintf(address, sizeof address, "%03d", address_);
  std::snprintf(busnum, sizeof busnum, "%d", options_.bus);
  std::snprintf(devnum, sizeof devnum, "%d", address_);
  // usb_device nodes: major 189, minor (bus - 1) * 128 + address - 1.
  std::snprintf(dev, sizeof dev, "189:%d", (options_.bus - 1) * 128 + address_ - 1);
  const UsbIdentity& id = usb_model_->identity();
  std::snprintf(vendor, sizeof vendor, "%04x", id.vendor_id);
  std::snprintf(product, sizeof product, "%04x", id.product_id);
  std::snprintf(release, sizeof release, "%04x", id.release);
  // One record, so that the "add" uevent goes out with every attribute in place: libusb reads
  // the descriptors the moment it hears of the device.
  const std::string name = std::to_string(options_.bus) + "-1";
  std::string record = "P: /devices/" + name + "\nE: SUBSYSTEM=usb\nE: DEVNAME=" + devnode +
                       "\nE: DEVTYPE=usb_device\nE: BUSNUM=" + bus + "\nE: DEVNUM=" + address +
                       "\nE: ID_VENDOR_ID=" + vendor + "\nE: ID_MODEL_ID=" + product;
  const std::pair<const char*, std::string> attributes[] = {
      {"busnum", busnum},       {"devnum", devnum},           {"dev", dev},
      {"speed", "480"},         {"bConfigurationValue", "1"}, {"bNumConfigurations", "1"},
      {"bNumInterfaces", " 2"}, {"bDeviceClass", "00"},       {"idVendor", vendor},
      {"idProduct", product},   {"bcdDevice", release},       {"manufacturer", id.manufacturer},
      {"product", id.product},  {"serial", id.serial}};
  for (const auto& [key, value] : attributes) record += std::string("\nA: ") + key + "=" + value;
  const std::vector<uint8_t> all = AllDescriptors(id);
  record += "\nH: descriptors=" + Hex(all.data(), all.size(), all.size()) + "\n";
  GError* gerror = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &gerror)) {
    *error = std::string("umockdev could not add the USB device: ") + gerror->message;
    g_error_free(gerror);
    return false;
  }
  usb_syspath_ = "/sys/devices/" + name;
  // The node file is ours to make (after the record, which may have made one of its own).
  if (!MakeNode(devnode, error)) return false;
  auto node = std::make_unique<UsbNode>(usb_model_.get(), devnode, options_.verbose);
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode, node->handler(), &gerror)) {
    *error = std::string("umockdev could not attach the USB handler: ") + gerror->message;
    g_error_free(gerror);
    return false;
  }
  usb_nodes_.push_back(std::move(node));
  usb_devnode_ = devnode;
  usb_plugged_ = true;
  ApplyAccess(Device::kUsb);
  usb_model_->Note(std::string("plug ") + devnode);
  return true;
}

bool Bed::PlugParport(std::string* error) {
  if (!MakeNode(kParportNode, error)) return false;
  parport_syspath_ =
      Take(umockdev_testbed_add_device(testbed_, "ppdev", "parport0", nullptr, "dev", "99:0",
                                       nullptr, "DEVNAME", kParportNode, nullptr));
  if (parport_syspath_.empty()) {
    *error = "umockdev could not add the parallel port";
    return false;
  }
  // The node keeps its path across a replug: the old handler makes way for the new one.
  GError* gerror = nullptr;
  if (!parport_nodes_.empty()) umockdev_testbed_detach_ioctl(testbed_, kParportNode, nullptr);
  auto node = std::make_unique<ParportNode>(parport_model_.get(), kParportNode, options_.verbose);
  if (!umockdev_testbed_attach_ioctl(testbed_, kParportNode, node->handler(), &gerror)) {
    *error = std::string("umockdev could not attach the parallel port handler: ") + gerror->message;
    g_error_free(gerror);
    return false;
  }
  parport_nodes_.push_back(std::move(node));
  parport_plugged_ = true;
  ApplyAccess(Device::kParport);
  parport_model_->Note("plug");
  return true;
}

bool Bed::Unplug(Device device, std::string* error) {
  if (!Has(device)) {
    *error = "that device is not in this testbed";
    return false;
  }
  if (!Plugged(device)) {
    *error = "the device is unplugged already";
    return false;
  }
  const std::string syspath = SysPath(device);
  umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, syspath.c_str());
  unlink((Root() + NodePath(device)).c_str());
  if (device == Device::kUsb) {
    usb_nodes_.back()->Unplug();
    usb_model_->Unplugged();
    usb_plugged_ = false;
    usb_model_->Note("unplug");
  } else {
    parport_nodes_.back()->Unplug();
    parport_model_->Unplugged();
    parport_plugged_ = false;
    parport_model_->Note("unplug");
  }
  return true;
}

bool Bed::Replug(Device device, std::string* error) {
  if (!Has(device)) {
    *error = "that device is not in this testbed";
    return false;
  }
  if (Plugged(device)) {
    *error = "the device is plugged in already";
    return false;
  }
  if (device == Device::kParport) return PlugParport(error);
  // A device plugged in again gets a new address, as on a real bus.
  address_ = address_ < 127 ? address_ + 1 : 2;
  return PlugUsb(error);
}

bool Bed::SetFault(Device device, const std::string& name, bool on, std::string* error) {
  if (!Has(device)) {
    *error = "that device is not in this testbed";
    return false;
  }
  const bool known =
      device == Device::kUsb ? usb_model_->SetFault(name, on) : parport_model_->SetFault(name, on);
  if (!known) {
    *error = "no fault named '" + name + "'";
    return false;
  }
  if (name == "access" && Plugged(device)) ApplyAccess(device);
  if (device == Device::kParport && name == "busy" && !on && parport_plugged_)
    parport_nodes_.back()->GrantWaiting();
  return true;
}

}  // namespace testbed
