#include "sim/usb_device.h"

#include <algorithm>
#include <cstring>

namespace tmx::sim {

Result UsbControlPipe::Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                               DWORD out_size, DWORD* returned) {
  *returned = 0;
  if (code != kIoctlUsbStatusQuery) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  printer_->status_requests.assign(in, in + in_size);
  if (printer_->refuse_status) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
  const DWORD n = static_cast<DWORD>(std::min<size_t>({printer_->status.size(), out_size, 8}));
  std::copy_n(printer_->status.begin(), n, out);
  *returned = n;
  return Result::Done();
}

// With fail_transfer at 2, the first call lowers it to 1 and passes, the second reaches 0 and
// fails; at 0 the counter rests and later transfers pass.
bool UsbDataPipe::Fails() { return printer_->fail_transfer > 0 && --printer_->fail_transfer == 0; }

Result UsbDataPipe::Read(uint8_t* out, DWORD size, DWORD* transferred) {
  *transferred = 0;
  if (!reads_) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  printer_->read_sizes.push_back(size);
  if (printer_->never_complete) return Result::Never();
  if (Fails()) return Result::Fail(printer_->fail_error);
  std::deque<uint8_t>& reply = printer_->reply;
  const DWORD n = static_cast<DWORD>(std::min<size_t>(size, reply.size()));
  std::copy_n(reply.begin(), n, out);
  reply.erase(reply.begin(), reply.begin() + n);
  *transferred = n;
  return Result::Done();
}

Result UsbDataPipe::Write(const uint8_t* in, DWORD size, DWORD* transferred) {
  *transferred = 0;
  if (!writes_) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  printer_->write_sizes.push_back(size);
  if (printer_->never_complete) return Result::Never();
  if (Fails()) return Result::Fail(printer_->fail_error);
  printer_->received.insert(printer_->received.end(), in, in + size);
  *transferred = size;
  return Result::Done();
}

Result StillImageDevice::Control(DWORD code, const uint8_t*, DWORD, uint8_t* out, DWORD out_size,
                                 DWORD* returned) {
  *returned = 0;
  if (code != kIoctlGetDeviceDescriptor) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  if (refuse_descriptor) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
  if (out_size < 8) return Result::Fail(TULMEX_ERROR_INSUFFICIENT_BUFFER);
  const uint8_t descriptor[8] = {static_cast<uint8_t>(vendor_id_),
                                 static_cast<uint8_t>(vendor_id_ >> 8),
                                 static_cast<uint8_t>(product_id_),
                                 static_cast<uint8_t>(product_id_ >> 8),
                                 0x00,
                                 0x01,
                                 0x09,
                                 0x04};
  std::memcpy(out, descriptor, 8);
  *returned = 8;
  return Result::Done();
}

}  // namespace tmx::sim
