#include "sim/parallel_port.h"

#include <algorithm>
#include <cstring>

namespace tmx::sim {
namespace {

constexpr DWORD kLptDeviceIdCode = 17;
constexpr DWORD kSetMode = 0x182004;
constexpr DWORD kSetDirection = 0x182008;
constexpr DWORD kSetMethod = 0x182014;
constexpr DWORD kQueryIdSize = 0x160010;
constexpr DWORD kQueryId = 0x16000C;
constexpr DWORD kGetTimeouts = 0x1B0020;
constexpr DWORD kSetTimeouts = 0x1B001C;

// Copies what fits of `bytes` into the output; the count is what was copied.
Result Answer(const std::string& bytes, uint8_t* out, DWORD out_size, DWORD* returned) {
  // A short buffer is not an error: a 60-byte ID read into 20 bytes succeeds with the first 20.
  const DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size(), out_size));
  std::copy_n(bytes.begin(), n, out);
  *returned = n;
  return Result::Done();
}

Result ReadStatusOrReply(ParallelPrinter* printer, uint8_t* out, DWORD size, DWORD* transferred) {
  *transferred = 0;
  if (!printer->connected) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
  if (!printer->reply.empty()) {
    std::deque<uint8_t>& reply = printer->reply;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(size, reply.size()));
    std::copy_n(reply.begin(), n, out);
    reply.erase(reply.begin(), reply.begin() + n);
    *transferred = n;
    return Result::Done();
  }
  if (printer->refuse_status) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
  const DWORD n =
      static_cast<DWORD>(std::min<size_t>(printer->status.size(), std::min<DWORD>(size, 8)));
  std::copy_n(printer->status.begin(), n, out);
  *transferred = n;
  return Result::Done();
}

Result Receive(ParallelPrinter* printer, const uint8_t* in, DWORD size, DWORD* transferred) {
  *transferred = 0;
  if (!printer->connected) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
  printer->received.insert(printer->received.end(), in, in + size);
  *transferred = size;
  return Result::Done();
}

}  // namespace

Result LptPort::Control(DWORD code, const uint8_t*, DWORD, uint8_t* out, DWORD out_size,
                        DWORD* returned) {
  *returned = 0;
  if (code != kLptDeviceIdCode) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  if (!printer_->connected) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
  return Answer(printer_->device_id, out, out_size, returned);
}

Result LptPort::Read(uint8_t* out, DWORD size, DWORD* transferred) {
  return ReadStatusOrReply(printer_, out, size, transferred);
}

Result LptPort::Write(const uint8_t* in, DWORD size, DWORD* transferred) {
  return Receive(printer_, in, size, transferred);
}

Result LptPort::GetTimeouts(DWORD (&t)[5]) {
  // The time-outs are only stored and handed back; no read or write here waits on them.
  std::memcpy(t, timeouts, sizeof timeouts);
  return Result::Done();
}

Result LptPort::SetTimeouts(const DWORD (&t)[5]) {
  std::memcpy(timeouts, t, sizeof timeouts);
  return Result::Done();
}

Result EcpDriver::Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                          DWORD out_size, DWORD* returned) {
  *returned = 0;
  switch (code) {
    case kSetMode:
      if (in_size != 1) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
      if ((in[0] == 16 && refuse_ecp_mode) || (in[0] == 0 && refuse_nibble_mode))
        return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
      mode = in[0];
      return Result::Done();
    case kSetDirection:
      if (in_size != 4) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
      directions.push_back(in[0] | (in[1] << 8) | (in[2] << 16) |
                           (static_cast<DWORD>(in[3]) << 24));
      return Result::Done();
    case kSetMethod:
      if (in_size != 1) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
      if ((in[0] == 5 && refuse_method_5) || (in[0] == 0 && refuse_method_0))
        return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
      method = in[0];
      return Result::Done();
    case kQueryIdSize: {
      if (!printer_->connected) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
      if (fail_id_size) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
      if (out_size < 4) return Result::Fail(TULMEX_ERROR_INSUFFICIENT_BUFFER);
      const int32_t size =
          report_id_size ? id_size : static_cast<int32_t>(printer_->device_id.size());
      std::memcpy(out, &size, 4);
      *returned = 4;
      return Result::Done();
    }
    case kQueryId:
      if (!printer_->connected) return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
      return Answer(printer_->device_id, out, out_size, returned);
    case kGetTimeouts:
      if (out_size < sizeof timeouts) return Result::Fail(TULMEX_ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(out, timeouts, sizeof timeouts);
      *returned = sizeof timeouts;
      return Result::Done();
    case kSetTimeouts:
      if (refuse_timeouts) return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
      if (in_size != sizeof timeouts) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
      std::memcpy(timeouts, in, sizeof timeouts);
      return Result::Done();
    default:
      return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  }
}

Result EcpDriver::Read(uint8_t* out, DWORD size, DWORD* transferred) {
  return ReadStatusOrReply(printer_, out, size, transferred);
}

Result EcpDriver::Write(const uint8_t* in, DWORD size, DWORD* transferred) {
  return Receive(printer_, in, size, transferred);
}

}  // namespace tmx::sim
