// The paths of one attached USB device: the control path (the resolver's answer) with the status
// request, the write pipe "\PIPE00" and the read pipe "\PIPE01" on the printer interface's bulk
// endpoints, and the still-image device "\\.\USBSCAN<n>" on the scanner interface. Each handle
// holds a claim on its interface from its open to its close. Overlapped reads and writes end when
// the device ends them; requests come from any thread at once.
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

class UsbPath : public devhost::HandleAwareDevice, public devhost::OverlappedDevice {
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
  Result Start(uint32_t handle, const std::shared_ptr<devhost::Transfer>& transfer) override;
  void Cancel(const devhost::Transfer* transfer) override;

 private:
  const BulkInterface& Interface() const {
    return role_ == kStillImage ? unit_->scanner() : unit_->printer();
  }
  bool Reads() const { return role_ == kRead || role_ == kStillImage; }
  bool Writes() const { return role_ == kWrite || role_ == kStillImage; }
  Result Status(const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size, DWORD* returned);
  Result Descriptor(uint8_t* out, DWORD out_size, DWORD* returned);

  std::shared_ptr<UsbUnit> unit_;
  Role role_;
  const HostConfig& config_;
  std::mutex mu_;
  std::set<uint32_t> handles_;  // the handles that hold a claim
  // One status exchange at a time: its request and its reply share the pipes' endpoints.
  std::mutex status_mu_;
};

}  // namespace tmx::hw

#endif  // TULMEX_HW_USB_DEVICES_H
