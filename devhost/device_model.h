// A device that a device host serves: what answers the opens, control requests, reads and writes
// that reach one device path. The simulator's models (sim/) implement it.
#ifndef TULMEX_DEVHOST_DEVICE_MODEL_H
#define TULMEX_DEVHOST_DEVICE_MODEL_H

#include <cstdint>

namespace tmx::devhost {

using DWORD = uint32_t;

constexpr DWORD kErrorInvalidFunction = 1;
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorGenFailure = 31;
constexpr DWORD kErrorSharingViolation = 32;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorIoPending = 997;
constexpr DWORD kErrorDeviceNotConnected = 1167;

// The result of one request to a device: done or failed with a Win32 error code.
struct Result {
  bool ok;
  DWORD error;  // ERROR_SUCCESS (0) when ok
  static Result Done() { return {true, 0}; }
  static Result Fail(DWORD error) { return {false, error}; }
  // A transfer that has started and does not end until it is cancelled (a device that never
  // answers). Only reads and writes may give it.
  static Result Never() { return {false, kErrorIoPending}; }
  bool Pending() const { return !ok && error == kErrorIoPending; }
};

// Requests arrive one at a time: the machine serialises them. A model keeps its own state between
// them (for all processes, as a kernel driver does).
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  // A control request with its input and output buffers; *returned receives the bytes written to
  // `out` (at most out_size).
  virtual Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                         DWORD* returned) {
    (void)code, (void)in, (void)in_size, (void)out, (void)out_size;
    *returned = 0;
    return Result::Fail(kErrorInvalidFunction);
  }
  virtual Result Read(uint8_t* out, DWORD size, DWORD* transferred) {
    (void)out, (void)size;
    *transferred = 0;
    return Result::Fail(kErrorInvalidFunction);
  }
  virtual Result Write(const uint8_t* in, DWORD size, DWORD* transferred) {
    (void)in, (void)size;
    *transferred = 0;
    return Result::Fail(kErrorInvalidFunction);
  }
  // The port's time-outs (five values, milliseconds), for GetCommTimeouts and SetCommTimeouts.
  virtual Result GetTimeouts(DWORD (&timeouts)[5]) {
    (void)timeouts;
    return Result::Fail(kErrorInvalidFunction);
  }
  virtual Result SetTimeouts(const DWORD (&timeouts)[5]) {
    (void)timeouts;
    return Result::Fail(kErrorInvalidFunction);
  }
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_DEVICE_MODEL_H
