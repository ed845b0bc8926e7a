/*
 * Moves 1 MiB out and back over bulk endpoints, through the library's calls or straight through
 * libusb, and compares the two buffers. FindUsbDevice has to succeed before DirectRoundTrip, which
 * takes the device and its endpoints from it; LibraryRoundTrip needs just the exports, the ids and
 * the match text. A failure after opening is kept in a string while the close still runs, so that
 * the other client can claim the interface next.
 */
#include "bench/usb_round_trips.h"

#include <algorithm>

namespace bench {
namespace {

// Applies to each transfer, not to the round trip as a whole.
constexpr unsigned kUsbTimeoutMs = 5000;

// `size` bytes on `endpoint` in transfers of at most `piece` bytes; an IN transfer may end short.
int Bulk(libusb_device_handle* handle, uint8_t endpoint, uint8_t* data, int size, int piece) {
  // With size 1048576 and piece 65536 this makes 16 full transfers. An IN transfer that ends after
  // 512 bytes moves the next one's start by 512, not by piece, so more transfers follow.
  for (int done = 0; done < size;) {
    int moved = 0;
    const int rc = libusb_bulk_transfer(handle, endpoint, data + done, std::min(piece, size - done),
                                        &moved, kUsbTimeoutMs);
    if (rc != 0) return rc;
    // A transfer that succeeds with no bytes would leave done where it is and could repeat
    // forever, so it counts as an I/O error.
    if (moved == 0) return LIBUSB_ERROR_IO;
    done += moved;
  }
  return 0;
}

}  // namespace

bool FindUsbDevice(libusb_context* context, UsbDevice* d, std::string* error) {
  d->device = hwtest::FindDevice(context, d->vendor, d->product);
  if (d->device == nullptr) {
    *error = "not found";
    return false;
  }
  if (!hwtest::FindInterfaces(d->device, &d->printer, &d->image, error)) return false;
  // A negative number means that no such interface was found. Address 0 is the control endpoint in
  // USB, so it can stand for a missing bulk one.
  if (d->image.number < 0 || d->image.out == 0 || d->image.in == 0) {
    *error = "no image class interface with bulk OUT and IN";
    return false;
  }
  return true;
}

std::string LibraryRoundTrip(UsbDevice& d, UsbWay way) {
  const bool pipes = way == UsbWay::kPipes;
  // The still-image device is a connection of its own: DeviceOpen says so with -1.
  const int32_t opened = d.library.open(pipes ? KIND_USB_PIPES : KIND_USBSCAN, PIPES_WRITE_READ,
                                        d.vendor, d.product, d.match);
  if (opened != (pipes ? 1 : -1))
    return pipes ? "DeviceOpen of the USB pipes failed"
                 : "DeviceOpen of the still-image device failed";
  uint32_t written = 0, read = 0;
  std::string failed;
  // The count is checked besides the return value, so a call that reports success with fewer bytes
  // still fails the round trip. The read is tried only after a full write.
  if (d.library.write(d.out.data(), kRoundTripSize, &written) != 1 || written != kRoundTripSize) {
    failed = "DeviceWrite of 1 MiB failed (" + std::to_string(written) + " bytes written)";
  } else if (d.library.read(d.in.data(), kRoundTripSize, &read) != 1 || read != kRoundTripSize) {
    failed = "DeviceRead of 1 MiB failed (" + std::to_string(read) + " bytes read)";
  }
  d.library.close(PIPES_WRITE_READ);
  if (failed.empty() && d.in != d.out) failed = "DeviceRead gave other bytes than were written";
  std::fill(d.in.begin(), d.in.end(), 0);  // the next round trip cannot pass on these bytes
  return failed;
}

std::string DirectRoundTrip(UsbDevice& d, UsbWay way, int piece) {
  const bool pipes = way == UsbWay::kPipes;
  const int interface = pipes ? d.printer.number : d.image.number;
  const uint8_t out = pipes ? d.printer.out : d.image.out, in = pipes ? d.printer.in : d.image.in;
  libusb_device_handle* handle = nullptr;
  int rc = hwtest::OpenAndClaim(d.device, interface, &handle);
  if (rc != 0)
    return std::string(pipes ? "the printer" : "the image") +
           " interface cannot be claimed: " + libusb_error_name(rc);
  constexpr int kSize = static_cast<int>(kRoundTripSize);
  std::string failed;
  if ((rc = Bulk(handle, out, d.out.data(), kSize, piece)) != 0) {
    failed = std::string("bulk OUT failed: ") + libusb_error_name(rc);
  } else if ((rc = Bulk(handle, in, d.in.data(), kSize, piece)) != 0) {
    failed = std::string("bulk IN failed: ") + libusb_error_name(rc);
  }
  libusb_release_interface(handle, interface);
  libusb_close(handle);
  // Compared only when both directions went through; after a failure the input may be partly
  // filled, and the transfer's own error is the one to report.
  if (failed.empty() && d.in != d.out) failed = "bulk IN gave other bytes than were written";
  std::fill(d.in.begin(), d.in.end(), 0);
  return failed;
}

std::string DirectStatusPass(libusb_device* device, const hwtest::PrinterInterface& printer,
                             unsigned timeout_ms) {
  libusb_device_handle* handle = nullptr;
  int rc = hwtest::OpenAndClaim(device, printer.number, &handle);
  if (rc != 0)
    return std::string("the printer interface cannot be claimed: ") + libusb_error_name(rc);
  // An exchange that succeeds with an empty reply counts as failed too; whatever the outcome, the
  // interface is released and the handle closed below.
  std::string reply, failed;
  // On failure the exchange says which of its halves failed.
  if (hwtest::StatusExchange(handle, printer, &reply, &rc, &failed, timeout_ms) && reply.empty())
    failed = "the status exchange got no reply";
  libusb_release_interface(handle, printer.number);
  libusb_close(handle);
  return failed;
}

}  // namespace bench
