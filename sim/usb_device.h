// The device on USB: behind the product's USB driver (a control path, a write pipe "\PIPE00" and
// a read pipe "\PIPE01"), or as a still-image device "\\.\USBSCAN<n>".
#ifndef TULMEX_SIM_USB_DEVICE_H
#define TULMEX_SIM_USB_DEVICE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devhost/device_model.h"

namespace tmx::sim {

using devhost::DWORD;
using devhost::Result;

constexpr DWORD kIoctlUsbStatusQuery = 0x22003C;
constexpr DWORD kIoctlGetDeviceDescriptor = 0x80002018;

// What the device holds and what it was sent; the pipes and the still-image device answer from it.
struct UsbPrinter {
  std::string status;             // the status reply to IOCTL_USB_STATUS_QUERY (at most 8 bytes)
  bool refuse_status = false;     // the status request fails
  std::vector<uint8_t> received;  // every byte written
  std::deque<uint8_t> reply;      // bytes the reads take, in order
  std::vector<DWORD> write_sizes, read_sizes;  // the size of every transfer asked for
  bool never_complete = false;                 // transfers start and never end (until cancelled)
  int fail_transfer = 0;  // the Nth transfer from now fails (1 = the next), 0: none
  DWORD fail_error = TULMEX_ERROR_GEN_FAILURE;
  std::vector<uint8_t> status_requests;  // the request bytes of the last status query
};

// The control path of the driver: answers the status query.
class UsbControlPipe : public devhost::DeviceModel {
 public:
  explicit UsbControlPipe(std::shared_ptr<UsbPrinter> printer) : printer_(std::move(printer)) {}
  Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                 DWORD* returned) override;

 private:
  std::shared_ptr<UsbPrinter> printer_;
};

// The write pipe takes writes, the read pipe answers reads; the still-image device does both.
class UsbDataPipe : public devhost::DeviceModel {
 public:
  UsbDataPipe(std::shared_ptr<UsbPrinter> printer, bool reads, bool writes)
      : printer_(std::move(printer)), reads_(reads), writes_(writes) {}
  Result Read(uint8_t* out, DWORD size, DWORD* transferred) override;
  Result Write(const uint8_t* in, DWORD size, DWORD* transferred) override;

 protected:
  std::shared_ptr<UsbPrinter> printer_;

 private:
  bool Fails();
  bool reads_, writes_;
};

// A still-image device: its 8-byte device descriptor (vendor id, product id, release, language),
// and reads and writes.
class StillImageDevice : public UsbDataPipe {
 public:
  StillImageDevice(std::shared_ptr<UsbPrinter> printer, uint16_t vendor_id, uint16_t product_id)
      : UsbDataPipe(std::move(printer), true, true),
        vendor_id_(vendor_id),
        product_id_(product_id) {}
  Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                 DWORD* returned) override;
  bool refuse_descriptor = false;

 private:
  uint16_t vendor_id_, product_id_;
};

}  // namespace tmx::sim

#endif  // TULMEX_SIM_USB_DEVICE_H
