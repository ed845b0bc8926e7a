#include "hw/usb_devices.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tmx::hw {
namespace {

constexpr DWORD kStatusSize = 8;

}  // namespace

Result UsbPath::Opened(uint32_t handle) {
  const Result claimed = unit_->Claim(Interface());
  if (!claimed.ok) return claimed;
  std::lock_guard<std::mutex> lock(mu_);
  handles_.insert(handle);
  return Result::Done();
}

void UsbPath::Closed(uint32_t handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handles_.erase(handle) == 0) return;
  }
  unit_->Release(Interface());
}

Result UsbPath::ControlOn(uint32_t, DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                          DWORD out_size, DWORD* returned) {
  *returned = 0;
  if (unit_->gone()) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
  if (role_ == kControl && code == kIoctlUsbStatusQuery)
    return Status(in, in_size, out, out_size, returned);
  if (role_ == kStillImage && code == kIoctlGetDeviceDescriptor)
    return Descriptor(out, out_size, returned);
  return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
}

// By default the request bytes go out on bulk OUT and the reply comes on bulk IN; a device
// configured for it answers a class or vendor control request instead.
Result UsbPath::Status(const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                       DWORD* returned) {
  const BulkInterface& pipes = unit_->printer();
  const DeviceQuirks& quirks = unit_->quirks();
  uint8_t reply[kStatusSize] = {};
  DWORD got = 0;
  Result result = Result::Done();
  std::lock_guard<std::mutex> lock(status_mu_);
  if (quirks.status.kind == StatusRequest::kBulk) {
    // A pipe transfer in flight ends within the host's transfer time-out.
    if (!unit_->BeginExchange(config_.transfer_timeout_ms))
      return Result::Fail(TULMEX_ERROR_SEM_TIMEOUT);
    std::vector<uint8_t> request(in, in + in_size);
    DWORD sent = 0;
    result =
        unit_->Bulk(pipes.out, request.data(), in_size, &sent, config_.status_timeout_ms, true);
    if (result.ok && sent != in_size) result = Result::Fail(TULMEX_ERROR_GEN_FAILURE);
    if (result.ok)
      result = unit_->Bulk(pipes.in, reply, kStatusSize, &got, config_.status_timeout_ms, true);
    unit_->EndExchange();
  } else {
    const uint8_t type = quirks.status.kind == StatusRequest::kClass ? 0xA1 : 0xC1;
    result = unit_->ControlIn(type, quirks.status.request, 0, static_cast<uint16_t>(pipes.number),
                              reply, kStatusSize, &got, config_.status_timeout_ms);
  }
  if (!result.ok) return result;
  const DWORD n = std::min({got, out_size, kStatusSize});
  if (n > 0) std::memcpy(out, reply, n);
  *returned = n;
  return Result::Done();
}

// The 8 bytes the still-image driver answers: vendor id, product id, release number, language id,
// each 16-bit little-endian, from the device's own descriptor.
Result UsbPath::Descriptor(uint8_t* out, DWORD out_size, DWORD* returned) {
  if (out_size < 8) return Result::Fail(TULMEX_ERROR_INSUFFICIENT_BUFFER);
  const libusb_device_descriptor& d = unit_->descriptor();
  const uint16_t values[4] = {d.idVendor, d.idProduct, d.bcdDevice, 0x0409};
  for (size_t i = 0; i < 4; ++i) {
    out[2 * i] = static_cast<uint8_t>(values[i]);
    out[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
  }
  *returned = 8;
  return Result::Done();
}

Result UsbPath::Read(uint8_t* out, DWORD size, DWORD* transferred) {
  *transferred = 0;
  if (!Reads()) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  if (size == 0) return Result::Done();
  return unit_->Bulk(Interface().in, out, size, transferred, config_.transfer_timeout_ms);
}

Result UsbPath::Write(const uint8_t* in, DWORD size, DWORD* transferred) {
  *transferred = 0;
  if (!Writes()) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  if (size == 0) return Result::Done();
  // libusb takes a non-const buffer; an OUT transfer does not write to it.
  return unit_->Bulk(Interface().out, const_cast<uint8_t*>(in), size, transferred,
                     config_.transfer_timeout_ms);
}

// The host's transfer time-out bounds an overlapped transfer as well, whatever the client waits.
Result UsbPath::Start(uint32_t, const std::shared_ptr<devhost::Transfer>& transfer) {
  if (!(transfer->read() ? Reads() : Writes())) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  if (transfer->size() == 0) {
    transfer->End(Result::Done(), 0);
    return Result::Done();
  }
  return unit_->StartBulk(transfer->read() ? Interface().in : Interface().out, transfer,
                          config_.transfer_timeout_ms);
}

void UsbPath::Cancel(const devhost::Transfer* transfer) { unit_->Cancel(transfer); }

}  // namespace tmx::hw
