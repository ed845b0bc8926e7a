#include "testbed/usb_probe.h"

#include <vector>

namespace hwtest {

namespace {

constexpr size_t kMaxDeviceId = 1023;
const std::string kStatusRequest{"\x1b\x2a\x00\x08\x01\x01\x00\x00", 8};

std::string Error(const char* what, int code) {
  return std::string(what) + ": " + libusb_error_name(code);
}

}  // namespace

libusb_device* FindDevice(libusb_context* ctx, uint16_t vendor, uint16_t product) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < n && found == nullptr; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor &&
        d.idProduct == product) {
      found = libusb_ref_device(list[i]);
    }
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  return found;
}

bool FindInterfaces(libusb_device* device, PrinterInterface* printer, ImageInterface* image,
                    std::string* error) {
  libusb_config_descriptor* config = nullptr;
  const int r = libusb_get_active_config_descriptor(device, &config);
  if (r != 0) {
    *error = Error("no active configuration", r);
    return false;
  }
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
      const libusb_interface_descriptor& d = config->interface[i].altsetting[a];
      if (d.bInterfaceClass == 7 && d.bInterfaceSubClass == 1 && d.bInterfaceProtocol == 2 &&
          printer->number < 0) {
        printer->number = d.bInterfaceNumber;
        printer->alternate = d.bAlternateSetting;
        for (int e = 0; e < d.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = d.endpoint[e];
          if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
          ((ep.bEndpointAddress & 0x80) != 0 ? printer->in : printer->out) = ep.bEndpointAddress;
        }
      }
      if (d.bInterfaceClass == 6 && image->number < 0) {
        image->number = d.bInterfaceNumber;
        for (int e = 0; e < d.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = d.endpoint[e];
          if ((ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            image->event = ep.bEndpointAddress;
          } else {
            ((ep.bEndpointAddress & 0x80) != 0 ? image->in : image->out) = ep.bEndpointAddress;
          }
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  if (printer->number < 0 || printer->out == 0 || printer->in == 0) {
    *error = "no printer class interface with bulk OUT and IN";
    return false;
  }
  return true;
}

int OpenAndClaim(libusb_device* device, int interface, libusb_device_handle** handle) {
  int r = libusb_open(device, handle);
  if (r != 0) return r;
  r = libusb_kernel_driver_active(*handle, interface);
  if (r == 1) r = libusb_detach_kernel_driver(*handle, interface);
  if (r == 0) r = libusb_claim_interface(*handle, interface);
  if (r != 0) {
    libusb_close(*handle);
    *handle = nullptr;
  }
  return r;
}

bool ReadDeviceId(libusb_device_handle* handle, const PrinterInterface& printer, std::string* id,
                  int* index, std::string* error, unsigned timeout_ms) {
  std::vector<unsigned char> buffer(kMaxDeviceId + 1);
  const int forms[] = {printer.number << 8 | printer.alternate, printer.number};
  int n = LIBUSB_ERROR_PIPE;
  for (const int form : forms) {
    n = libusb_control_transfer(handle, 0xA1, 0, 0, static_cast<uint16_t>(form), buffer.data(),
                                static_cast<uint16_t>(buffer.size()), timeout_ms);
    *index = form;
    if (n != LIBUSB_ERROR_PIPE) break;
  }
  if (n < 0) {
    *error = Error("GET_DEVICE_ID failed", n);
    return false;
  }
  if (n < 2) {
    *error = "the device ID reply has no length field";
    return false;
  }
  size_t length = static_cast<size_t>(buffer[0] << 8 | buffer[1]);
  if (length < 2 || length > buffer.size())
    length = static_cast<size_t>(buffer[1] << 8 | buffer[0]);
  if (length < 2 || length > static_cast<size_t>(n)) {
    *error = "the device ID's length field (" + std::to_string(buffer[0] << 8 | buffer[1]) +
             ") does not fit the " + std::to_string(n) + " bytes the device sent";
    return false;
  }
  id->assign(reinterpret_cast<const char*>(buffer.data()) + 2, length - 2);
  return true;
}

bool BulkRoundTrip(libusb_device_handle* handle, uint8_t out, uint8_t in, const std::string& data,
                   std::string* back, int* code, std::string* error, unsigned timeout_ms) {
  std::string sent = data;
  int done = 0;
  *code = libusb_bulk_transfer(handle, out, reinterpret_cast<unsigned char*>(sent.data()),
                               static_cast<int>(sent.size()), &done, timeout_ms);
  if (*code != 0 || done != static_cast<int>(data.size())) {
    *error = *code != 0 ? Error("bulk write failed", *code) : "short bulk write";
    return false;
  }
  back->assign(data.size(), '\0');
  size_t got = 0;
  while (got < data.size()) {
    *code = libusb_bulk_transfer(handle, in, reinterpret_cast<unsigned char*>(back->data()) + got,
                                 static_cast<int>(data.size() - got), &done, timeout_ms);
    if (*code != 0) {
      *error = Error("bulk read failed", *code);
      back->resize(got);
      return false;
    }
    got += static_cast<size_t>(done);
  }
  return true;
}

bool StatusExchange(libusb_device_handle* handle, const PrinterInterface& printer,
                    std::string* reply, int* code, std::string* error, unsigned timeout_ms) {
  std::string request = kStatusRequest;
  int done = 0;
  *code = libusb_bulk_transfer(
      handle, printer.out, reinterpret_cast<unsigned char*>(request.data()), 8, &done, timeout_ms);
  if (*code != 0) {
    *error = Error("status request failed", *code);
    return false;
  }
  unsigned char buffer[8];
  *code = libusb_bulk_transfer(handle, printer.in, buffer, sizeof buffer, &done, timeout_ms);
  if (*code != 0) {
    *error = Error("status reply failed", *code);
    return false;
  }
  reply->assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(done));
  return true;
}

}  // namespace hwtest
