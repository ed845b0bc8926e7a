#include "platform/posix/devhost_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/posix/settings.h"

namespace tmx::posix {

class HostLink {
 public:
  Outcome Exchange(wire::Writer& request, HostAnswer* answer, Epoch on, Epoch* used) {
    std::lock_guard<std::mutex> lock(mu_);
    DropIfGone();
    if (on != 0 && (fd_ < 0 || on != epoch_)) return Outcome::kStale;
    if (fd_ < 0 && !Connect()) return Outcome::kNoHost;
    Outcome outcome = Roundtrip(request, answer);
    // Nothing of the request reached a host that had just ended: one new connection is tried
    // for a request that carries no handle of the old one.
    if (outcome == Outcome::kLost && !sent_ && on == 0) {
      if (!Connect()) return Outcome::kNoHost;
      outcome = Roundtrip(request, answer);
    }
    if (used != nullptr) *used = epoch_;
    return outcome;
  }

 private:
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // A connection made by a parent process (before a fork) or one that the host has closed (it
  // reads as ready: at its end, or with bytes no request asked for) is of no further use.
  void DropIfGone() {
    if (fd_ < 0) return;
    if (pid_ != getpid()) {
      Drop();
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) Drop();
  }

  bool Connect() {
    Drop();
    const std::string path = GetSettings().root + "/" + wire::kSocketName;
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    do rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      close(fd);
      return false;
    }
    fd_ = fd;
    pid_ = getpid();
    ++epoch_;
    wire::Writer hello(0, wire::kHello);
    hello.U32(wire::kVersion).U32(static_cast<uint32_t>(pid_));
    HostAnswer answer;
    if (Roundtrip(hello, &answer) != Outcome::kAnswered || !answer.ok()) {
      Drop();
      return false;
    }
    return true;
  }

  bool SendAll(const std::vector<uint8_t>& frame) {
    const uint8_t* data = frame.data();
    size_t size = frame.size();
    while (size > 0) {
      const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent_ = true;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Blocks until `size` bytes came or the connection ended.
  bool ReceiveAll(uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = recv(fd_, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  Outcome Roundtrip(wire::Writer& request, HostAnswer* answer) {
    sent_ = false;
    const uint32_t id = next_id_++;
    request.SetId(id);
    const std::vector<uint8_t>& frame = request.Finish();
    const uint16_t type = static_cast<uint16_t>(frame[8] | frame[9] << 8);
    uint8_t size_field[wire::kSizeField];
    if (!SendAll(frame) || !ReceiveAll(size_field, sizeof size_field)) {
      Drop();
      return Outcome::kLost;
    }
    const uint32_t size = wire::Get32(size_field);
    if (size < wire::kHeaderRest + 8 || size > wire::kMaxFrame) {
      Drop();
      return Outcome::kLost;
    }
    answer->frame_.resize(size);
    if (!ReceiveAll(answer->frame_.data(), size)) {
      Drop();
      return Outcome::kLost;
    }
    const wire::Header header = wire::ParseHeader(answer->frame_.data());
    const bool ours = header.id == id && (header.type == (type | wire::kAnswer) ||
                                          header.type == (wire::kBadRequest | wire::kAnswer));
    if (!ours) {
      Drop();
      return Outcome::kLost;
    }
    answer->fields_ =
        wire::Reader(answer->frame_.data() + wire::kHeaderRest, size - wire::kHeaderRest);
    answer->ok_ = answer->fields_.U32() == 1;
    answer->error_ = answer->fields_.U32();
    if (header.type != (type | wire::kAnswer)) {
      // A request the host could not take: failed, with nothing else to read.
      answer->ok_ = false;
      answer->fields_ = wire::Reader(nullptr, 0);
    }
    return Outcome::kAnswered;
  }

  std::mutex mu_;
  int fd_ = -1;
  pid_t pid_ = 0;
  Epoch epoch_ = 0;
  uint32_t next_id_ = 1;
  bool sent_ = false;  // some bytes of the request in progress went out
};

Outcome Exchange(wire::Writer& request, HostAnswer* answer, Epoch on, Epoch* used) {
  // Never destroyed: the library's detach hook may still reach the host while the process's
  // static objects are being destroyed.
  static HostLink* const link = new HostLink;
  return link->Exchange(request, answer, on, used);
}

}  // namespace tmx::posix
