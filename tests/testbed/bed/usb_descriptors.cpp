#include "usb_descriptors.h"

namespace testbed {

namespace {

void Put16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value & 0xFF));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

void Interface(std::vector<uint8_t>* out, uint8_t number, uint8_t endpoints, uint8_t cls,
               uint8_t subclass, uint8_t protocol) {
  out->insert(out->end(), {9, 4, number, 0, endpoints, cls, subclass, protocol, 0});
}

void Endpoint(std::vector<uint8_t>* out, uint8_t address, uint8_t attributes, uint16_t size,
              uint8_t interval) {
  out->insert(out->end(), {7, 5, address, attributes});
  Put16(out, size);
  out->push_back(interval);
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor(const UsbIdentity& id) {
  std::vector<uint8_t> d{18, 1};
  Put16(&d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});  // class given by the interfaces; 64-byte control packets
  Put16(&d, id.vendor_id);
  Put16(&d, id.product_id);
  Put16(&d, id.release);
  d.insert(d.end(), {1, 2, 3, 1});  // manufacturer, product and serial strings; one configuration
  return d;
}

std::vector<uint8_t> ConfigurationDescriptor() {
  std::vector<uint8_t> body;
  Interface(&body, kImageInterface, 3, 6, 1, 1);  // still image capture
  Endpoint(&body, kImageOut, 2, kBulkPacketSize, 0);
  Endpoint(&body, kImageIn, 2, kBulkPacketSize, 0);
  Endpoint(&body, kImageEvent, 3, 8, 4);
  Interface(&body, kPrinterInterface, 2, 7, 1, 2);  // printer, bidirectional
  Endpoint(&body, kPrinterOut, 2, kBulkPacketSize, 0);
  Endpoint(&body, kPrinterIn, 2, kBulkPacketSize, 0);
  std::vector<uint8_t> c{9, 2};
  Put16(&c, static_cast<uint16_t>(9 + body.size()));
  c.insert(c.end(), {2, kConfigurationValue, 0, 0xC0, 1});  // self-powered, 2 mA
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

std::vector<uint8_t> AllDescriptors(const UsbIdentity& id) {
  std::vector<uint8_t> all = DeviceDescriptor(id);
  const std::vector<uint8_t> config = ConfigurationDescriptor();
  all.insert(all.end(), config.begin(), config.end());
  return all;
}

std::vector<uint8_t> StringDescriptor(const UsbIdentity& id, uint8_t index) {
  if (index == 0) return {4, 3, 0x09, 0x04};  // US English
  const std::string* text = index == 1   ? &id.manufacturer
                            : index == 2 ? &id.product
                            : index == 3 ? &id.serial
                                         : nullptr;
  if (text == nullptr) return {};
  // One UTF-16LE unit per byte of the (ASCII) text; a descriptor holds at most 126 of them.
  const size_t units = text->size() < 126 ? text->size() : 126;
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units), 3};
  for (size_t i = 0; i < units; ++i) Put16(&d, static_cast<uint8_t>((*text)[i]));
  return d;
}

int InterfaceOfEndpoint(uint8_t endpoint) {
  switch (endpoint) {
    case kPrinterOut:
    case kPrinterIn:
      return kPrinterInterface;
    case kImageOut:
    case kImageIn:
    case kImageEvent:
      return kImageInterface;
    default:
      return -1;
  }
}

bool IsInterruptEndpoint(uint8_t endpoint) { return endpoint == kImageEvent; }

}  // namespace testbed
