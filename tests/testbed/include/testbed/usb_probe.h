// What a client of the emulated USB device does with libusb-1.0: find it, read its descriptors,
// claim its printer interface, ask for the IEEE 1284 device ID, bulk transfers and the status
// exchange. Shared by hwtest-client and the tests.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <string>

namespace hwtest {

struct PrinterInterface {
  int number = -1;
  int alternate = 0;
  uint8_t out = 0, in = 0;  // the bulk endpoints
};

struct ImageInterface {
  int number = -1;
  uint8_t out = 0, in = 0, event = 0;
};

// The first device with these ids; null when there is none. The caller unrefs it.
libusb_device* FindDevice(libusb_context* ctx, uint16_t vendor, uint16_t product);

// The printer class (7/1/2) and still-image class (6) interfaces of the active configuration.
bool FindInterfaces(libusb_device* device, PrinterInterface* printer, ImageInterface* image,
                    std::string* error);

// Opens the device and claims the interface, detaching a kernel driver first when one has it.
// A libusb error code (0 for success).
int OpenAndClaim(libusb_device* device, int interface, libusb_device_handle** handle);

// The printer class GET_DEVICE_ID request with wIndex (interface << 8) | alternate, then with
// the interface alone when the device stalls that. The length field is read big-endian and
// accepted little-endian when the big-endian value is out of range; at most 1023 bytes. False
// with *error when the device gives no usable ID (*index: the wIndex that was answered).
bool ReadDeviceId(libusb_device_handle* handle, const PrinterInterface& printer, std::string* id,
                  int* index, std::string* error, unsigned timeout_ms = 1000);

// Writes `data` on `out` and reads as many bytes back from `in`; false with *error (the libusb
// error in *code) on any failure or a short transfer.
bool BulkRoundTrip(libusb_device_handle* handle, uint8_t out, uint8_t in, const std::string& data,
                   std::string* back, int* code, std::string* error, unsigned timeout_ms = 1000);

// The 8-byte status request on bulk OUT; the reply (at most 8 bytes) from bulk IN.
bool StatusExchange(libusb_device_handle* handle, const PrinterInterface& printer,
                    std::string* reply, int* code, std::string* error, unsigned timeout_ms = 1000);

}  // namespace hwtest
