// A device that a device host serves: what answers the opens, control requests, reads and writes
// that reach one device path. The simulator's models (sim/) implement it.
#ifndef TULMEX_DEVHOST_DEVICE_MODEL_H
#define TULMEX_DEVHOST_DEVICE_MODEL_H

#include <cstdint>
#include <memory>

#include "tulmex/tulmex_errors.h"

namespace tmx::devhost {

using DWORD = uint32_t;

// The result of one request to a device: done or failed with a Win32 error code.
struct Result {
  bool ok;
  DWORD error;  // ERROR_SUCCESS (0) when ok
  static Result Done() { return {true, 0}; }
  static Result Fail(DWORD error) { return {false, error}; }
  // A transfer that has started and does not end until it is cancelled (a device that never
  // answers). Only reads and writes may give it. A device that ends its transfers later is an
  // OverlappedDevice instead.
  static Result Never() { return {false, TULMEX_ERROR_IO_PENDING}; }
  bool Pending() const { return !ok && error == TULMEX_ERROR_IO_PENDING; }
};

// One read or write handed to a device that ends it on its own time (a real device, whose
// transfers end when the hardware answers). The device fills data() (a read) or sends it (a
// write), and calls End once, from any thread, when the transfer is over. End must not wait for
// anything slow: it only hands the outcome over.
class Transfer {
 public:
  Transfer(bool read, uint8_t* data, DWORD size) : read_(read), data_(data), size_(size) {}
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool read() const { return read_; }
  uint8_t* data() const { return data_; }
  DWORD size() const { return size_; }
  // The outcome and the bytes moved (at most size()). Calls after the first are passed over.
  virtual void End(Result result, DWORD transferred) = 0;

 private:
  const bool read_;
  uint8_t* const data_;
  const DWORD size_;
};

// A device that takes requests from several threads at once and keeps its own order where it
// needs one (a real device behind its own locks): the machine does not serialise its requests,
// so one that waits on the hardware holds up no request to another device.
class ConcurrentDevice {
 public:
  virtual ~ConcurrentDevice() = default;
};

// A device whose reads and writes end on their own time: a transfer is started and its end
// comes later, from another thread. Its synchronous Read and Write end within the device's own
// time-out.
class OverlappedDevice : public ConcurrentDevice {
 public:
  // Starts `transfer` on the device at `handle`. Done: it has started, and the device calls its
  // End later (or already did, before returning) and keeps `transfer` until then. A failure: it
  // did not start, and End is not called.
  virtual Result Start(uint32_t handle, const std::shared_ptr<Transfer>& transfer) = 0;
  // Asks the device to end a transfer it started soon: ERROR_OPERATION_ABORTED, unless it was
  // ending already. A transfer that has ended is passed over. Any thread.
  virtual void Cancel(const Transfer* transfer) = 0;
};

// Requests arrive one at a time: the machine serialises them (except for a ConcurrentDevice). A
// model keeps its own state between them (for all processes, as a kernel driver does).
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  // A control request with its input and output buffers; *returned receives the bytes written to
  // `out` (at most out_size).
  virtual Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                         DWORD* returned) {
    (void)code, (void)in, (void)in_size, (void)out, (void)out_size;
    *returned = 0;
    return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  }
  virtual Result Read(uint8_t* out, DWORD size, DWORD* transferred) {
    (void)out, (void)size;
    *transferred = 0;
    return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  }
  virtual Result Write(const uint8_t* in, DWORD size, DWORD* transferred) {
    (void)in, (void)size;
    *transferred = 0;
    return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  }
  // The port's time-outs (five values, milliseconds), for GetCommTimeouts and SetCommTimeouts.
  virtual Result GetTimeouts(DWORD (&timeouts)[5]) {
    (void)timeouts;
    return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  }
  virtual Result SetTimeouts(const DWORD (&timeouts)[5]) {
    (void)timeouts;
    return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  }
};

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_DEVICE_MODEL_H
