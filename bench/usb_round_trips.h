// One round trip of 1 MiB written and read back on the emulated USB device, the way the USB bench
// times it: through libtulmex.so and tulmex-devhost, or with libusb directly from this process;
// and the device calls of one status pass made with libusb directly. Each opens and closes, so
// that the host and the direct client take turns on an interface and never hold it at once.
#ifndef TULMEX_BENCH_USB_ROUND_TRIPS_H
#define TULMEX_BENCH_USB_ROUND_TRIPS_H

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/library_exports.h"
#include "testbed/usb_probe.h"

namespace bench {

// The device's two ways in: the vendor driver's pipes (the printer interface's bulk endpoints) and
// the still-image device (the image-class interface's bulk endpoints).
enum class UsbWay { kPipes, kStillImage };

constexpr uint32_t kRoundTripSize = 1u << 20;  // bytes written, then as many read back

struct UsbDevice {
  LibraryExports library;
  uint16_t vendor = 0, product = 0;
  const char* match = "";  // what the device ID must hold for the library's open
  libusb_device* device = nullptr;
  hwtest::PrinterInterface printer;
  hwtest::ImageInterface image;
  std::vector<uint8_t> out = std::vector<uint8_t>(kRoundTripSize);
  std::vector<uint8_t> in = std::vector<uint8_t>(kRoundTripSize);
};

// Finds the device's printer and image interfaces for the direct client; false with *error.
bool FindUsbDevice(libusb_context* context, UsbDevice* d, std::string* error);

// DeviceOpen, DeviceWrite of the whole buffer, DeviceRead of as much, DeviceClose; "" or what
// failed (a read that gives other bytes than were written included).
std::string LibraryRoundTrip(UsbDevice& d, UsbWay way);

// Open and claim the way's interface, bulk OUT of the whole buffer and bulk IN of as much in
// transfers of at most `piece` bytes, release and close; "" or what failed.
std::string DirectRoundTrip(UsbDevice& d, UsbWay way, int piece);

// The libusb calls tulmex-devhost makes on the device for one status request of a status host
// that holds no handle between its passes: open the device file, ask whether a kernel driver
// holds the printer interface, claim it, the 8-byte status request on bulk OUT and the reply of
// at most 8 bytes on bulk IN (each with `timeout_ms`), release, close. "" or what failed.
std::string DirectStatusPass(libusb_device* device, const hwtest::PrinterInterface& printer,
                             unsigned timeout_ms);

}  // namespace bench

#endif  // TULMEX_BENCH_USB_ROUND_TRIPS_H
