// The descriptors of the emulated USB multifunction device: one configuration with a still-image
// interface (bulk OUT, bulk IN, interrupt IN) and a printer class interface (bulk OUT and IN). The
// printer interface is not number 0, so that the two forms of the device ID request's index,
// (interface << 8) | alternate and the interface alone, differ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

constexpr uint8_t kConfigurationValue = 1;
constexpr uint8_t kImageInterface = 0;
constexpr uint8_t kImageOut = 0x01;
constexpr uint8_t kImageIn = 0x82;
constexpr uint8_t kImageEvent = 0x83;
constexpr uint8_t kPrinterInterface = 1;
constexpr uint8_t kPrinterOut = 0x04;
constexpr uint8_t kPrinterIn = 0x85;
constexpr uint16_t kBulkPacketSize = 512;

struct UsbIdentity {
  uint16_t vendor_id = 0x7A11;
  uint16_t product_id = 0x0300;
  uint16_t release = 0x0100;
  std::string manufacturer = "Sim";
  std::string product = "TX-300";
  std::string serial = "TB0001";
};

std::vector<uint8_t> DeviceDescriptor(const UsbIdentity& id);
std::vector<uint8_t> ConfigurationDescriptor();
// The device descriptor followed by the configuration: the sysfs "descriptors" attribute and what
// a read of the usbfs node gives.
std::vector<uint8_t> AllDescriptors(const UsbIdentity& id);
// String descriptor `index` (0: the language list); empty when the device has no such string.
std::vector<uint8_t> StringDescriptor(const UsbIdentity& id, uint8_t index);

// The interface an endpoint address belongs to; -1 for none (endpoint 0 included).
int InterfaceOfEndpoint(uint8_t endpoint);
bool IsInterruptEndpoint(uint8_t endpoint);

}  // namespace testbed
