// The product's USB driver's pipes as the library meets them, played by named pipes that the test
// process serves: a control path \\.\pipe\tulmex-usb-<pid>-<n>, the write pipe <path>\PIPE00 and
// the read pipe <path>\PIPE01. Named pipes, because Wine refuses the open of a name under a kernel
// driver's device before the driver sees it; the control requests and the still-image device are
// played by the test USB driver (driver/usb_driver.c). Each pipe has one instance and no buffer, so
// a write of the library waits until the server reads it, and a reply of the server until the
// library reads it. The write pipe is in message mode: every write of the library arrives as one
// message.
#ifndef TULMEX_TESTS_WIN32_PIPE_SERVER_H
#define TULMEX_TESTS_WIN32_PIPE_SERVER_H

#include <windows.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

class UsbPipes {
 public:
  enum Pipe { kControl, kWrite, kRead };
  enum State { kListening, kConnected, kClosed, kUnknown };

  UsbPipes();
  ~UsbPipes();
  UsbPipes(const UsbPipes&) = delete;
  UsbPipes& operator=(const UsbPipes&) = delete;

  // False when a pipe could not be made.
  bool ok() const;
  // The path that the resolver is to return (the control path).
  const std::string& path() const { return path_; }
  // The description of this device for the resolver (TULMEX_SIM_USB).
  std::string Description(uint16_t vendor_id, uint16_t product_id, const char* match) const;

  // Whether the library has the pipe open: not yet, yes, or no longer.
  State StateOf(Pipe pipe) const;

  // Takes the messages written to the write pipe, on a thread of its own, until `total` bytes
  // have come, the library closed the pipe, or `limit_ms` passed. Writes() waits for it to end.
  void CollectWrites(size_t total, DWORD limit_ms);
  std::vector<std::vector<uint8_t>> Writes();

  // Starts writing `bytes` to the read pipe; the write ends as the library reads them.
  // FinishReply waits up to `limit_ms` for that and returns the bytes taken (0 on time-out, when
  // the write is cancelled).
  bool StartReply(std::vector<uint8_t> bytes);
  DWORD FinishReply(DWORD limit_ms);

 private:
  std::string path_;
  HANDLE pipes_[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  std::thread collector_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<uint8_t> reply_;
  OVERLAPPED reply_overlapped_{};
  bool reply_pending_ = false;
};

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_PIPE_SERVER_H
