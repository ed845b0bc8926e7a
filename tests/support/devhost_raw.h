// A bare client of the device host for the tests: frames in, frames out, every wait bounded.
#ifndef TULMEX_TESTS_SUPPORT_DEVHOST_RAW_H
#define TULMEX_TESTS_SUPPORT_DEVHOST_RAW_H

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "devhost/frame_io.h"
#include "devhost/wire.h"

namespace systest {

struct Frame {
  tmx::wire::Header header{};
  std::vector<uint8_t> body;
  tmx::wire::Reader Fields() const { return {body.data(), body.size()}; }
};

class RawClient {
 public:
  explicit RawClient(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool SendBytes(const std::vector<uint8_t>& bytes) { return tmx::wire::SendAll(fd_, bytes); }
  bool Send(tmx::wire::Writer& request) { return SendBytes(request.Finish()); }

  // The next frame; false when the connection ended or nothing came within `timeout_ms`.
  bool Receive(Frame* frame, int timeout_ms = 10000) {
    std::vector<uint8_t> rest;
    if (tmx::wire::ReceiveFrame(fd_, &rest, tmx::wire::DeadlineIn(timeout_ms)) !=
        tmx::wire::Io::kDone)
      return false;
    frame->header = tmx::wire::ParseHeader(rest.data());
    frame->body.assign(rest.begin() + tmx::wire::kHeaderRest, rest.end());
    return true;
  }

  // One request and its answer.
  bool Call(tmx::wire::Writer& request, Frame* answer) { return Send(request) && Receive(answer); }

  // The bytes sent that the host has not read yet (the socket's output queue; 0 once the host has
  // read all, or closed the connection).
  int Unread() const {
    int queued = 0;
    return ioctl(fd_, SIOCOUTQ, &queued) == 0 ? queued : -1;
  }

  // True when the host ended the connection within the time-out: the end of the stream, or a
  // reset for a connection it never took.
  bool Ended(int timeout_ms = 10000) {
    uint8_t byte;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_DEVHOST_RAW_H
