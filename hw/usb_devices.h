// The paths of one attached USB device: the control path (the resolver's answer) with the status
// request, the write pipe "\PIPE00" and the read pipe "\PIPE01" on the printer interface's bulk
// endpoints, and the still-image device "\\.\USBSCAN<n>" on the scanner interface. Each handle
// holds a claim on its interface from its open to its close.
#ifndef TULMEX_HW_USB_DEVICES_H
#define TULMEX_HW_USB_DEVICES_H

#include <memory>
#include <mutex>
#include <set>

#include "devhost/machine.h"
#include "hw/config.h"
#include "hw/usb_unit.h"

namespace tmx::hw {

constexpr DWORD kIoctlUsbStatusQuery = 0x22003C;
constexpr DWORD kIoctlGetDeviceDescriptor = 0x80002018;

class UsbPath : public devhost::HandleAwareDevice {
 public:
  enum Role { kControl, kWrite, kRead, kStillImage };
  UsbPath(std::shared_ptr<UsbUnit> unit, Role role, const HostConfig& config)
      : unit_(std::move(unit)), role_(role), config_(config) {}

  Result Opened(uint32_t handle) override;
  void Closed(uint32_t handle) override;
  Result ControlOn(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                   DWORD out_size, DWORD* returned) override;
  Result Read(uint8_t* out, DWORD size, DWORD* transferred) override;
  Result Write(const uint8_t* in, DWORD size, DWORD* transferred) override;

 private:
  const BulkInterface& Interface() const {
    return role_ == kStillImage ? unit_->scanner() : unit_->printer();
  }
  Result Status(const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size, DWORD* returned);
  Result Descriptor(uint8_t* out, DWORD out_size, DWORD* returned);

  std::shared_ptr<UsbUnit> unit_;
  Role role_;
  const HostConfig& config_;
  std::mutex mu_;
  std::set<uint32_t> handles_;  // the handles that hold a claim
};

}  // namespace tmx::hw

#endif  // TULMEX_HW_USB_DEVICES_H
