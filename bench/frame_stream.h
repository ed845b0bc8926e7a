// Frames of the device host's wire format (devhost/wire.h) over Unix stream sockets, for
// the benchmarks' own clients and servers: connecting and listening, sending whole buffers, and
// cutting a byte stream into frames.
#ifndef TULMEX_BENCH_FRAME_STREAM_H
#define TULMEX_BENCH_FRAME_STREAM_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devhost/wire.h"

namespace bench {

namespace wire = tmx::wire;

inline bool UnixAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  if (path.size() >= sizeof address->sun_path) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A stream socket connected to `path`; -1 when nothing listens there.
inline int ConnectUnix(const std::string& path) {
  sockaddr_un address;
  if (!UnixAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A stream socket listening at `path`; -1 when it cannot be made.
inline int ListenUnix(const std::string& path, int backlog) {
  sockaddr_un address;
  if (!UnixAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Frames read ahead from a stream socket, as the host and the library read them.
class FrameInput {
 public:
  explicit FrameInput(int fd, size_t buffer = size_t{64} * 1024) : fd_(fd), in_(buffer) {}
  // The next whole frame (after its size field); false at the end of the stream.
  bool Next(const uint8_t** frame, uint32_t* size) {
    for (;;) {
      const size_t have = end_ - begin_;
      size_t need = wire::kSizeField;
      if (have >= wire::kSizeField) {
        const uint32_t n = wire::Get32(in_.data() + begin_);
        if (n < wire::kHeaderRest || n > wire::kMaxFrame) return false;
        need += n;
        if (have >= need) {
          *frame = in_.data() + begin_ + wire::kSizeField;
          *size = n;
          begin_ += need;
          if (begin_ == end_) begin_ = end_ = 0;
          return true;
        }
      }
      if (begin_ + need > in_.size()) {
        std::memmove(in_.data(), in_.data() + begin_, have);
        begin_ = 0;
        end_ = have;
        if (need > in_.size()) in_.resize(need);
      }
      const ssize_t n = recv(fd_, in_.data() + end_, in_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
    }
  }
  bool Buffered() const { return end_ > begin_; }

 private:
  int fd_;
  std::vector<uint8_t> in_;
  size_t begin_ = 0, end_ = 0;
};

// Cuts bytes that arrive in pieces into whole frames (with their size fields), for a reader that
// does not block on one socket.
class FrameSplitter {
 public:
  void Append(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  // The next whole frame, size field included, into *frame; false when none is whole yet. A size
  // outside the wire's bounds makes *broken true: nothing after it can be framed.
  bool Next(std::vector<uint8_t>* frame, bool* broken) {
    *broken = false;
    if (bytes_.size() - begin_ < wire::kSizeField) return Compact();
    const uint32_t n = wire::Get32(bytes_.data() + begin_);
    if (n < wire::kHeaderRest || n > wire::kMaxFrame) {
      *broken = true;
      return false;
    }
    const size_t whole = wire::kSizeField + n;
    if (bytes_.size() - begin_ < whole) return Compact();
    frame->assign(bytes_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(begin_ + whole));
    begin_ += whole;
    return true;
  }

 private:
  bool Compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
    return false;
  }
  std::vector<uint8_t> bytes_;
  size_t begin_ = 0;
};

// Reads one whole frame, size field included, into *frame, for a client with one request
// outstanding: nothing follows the answer, so each read takes what has come and an answer that
// arrives in one piece takes one read. False at the end of the stream, and when more than one
// frame came.
inline bool ReadFrame(int fd, std::vector<uint8_t>* frame) {
  size_t have = 0;
  if (frame->size() < 4096) frame->resize(4096);
  for (;;) {
    if (have >= wire::kSizeField) {
      const uint32_t n = wire::Get32(frame->data());
      if (n < wire::kHeaderRest || n > wire::kMaxFrame) return false;
      const size_t need = wire::kSizeField + n;
      if (have == need) {
        frame->resize(need);
        return true;
      }
      if (have > need) return false;
      if (frame->size() < need) frame->resize(need);
    }
    const ssize_t n = recv(fd, frame->data() + have, frame->size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
}

inline void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace bench

#endif  // TULMEX_BENCH_FRAME_STREAM_H
