#include "devhost/frame_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tmx::wire {
namespace {

// Waits until `fd` has something to read or the deadline has passed; with no deadline the read
// itself waits. What has come already is taken even when the deadline has passed.
Io AwaitInput(int fd, Clock::time_point deadline) {
  if (deadline == kNoDeadline) return Io::kDone;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait);
    if (ready > 0) return Io::kDone;
    if (ready == 0) return Io::kTimedOut;
    if (errno != EINTR) return Io::kFailed;
  }
}

// One read of up to `room` bytes: kDone with *got > 0, kEnded at the end of the stream.
Io ReceiveSome(int fd, uint8_t* at, size_t room, Clock::time_point deadline, size_t* got) {
  for (;;) {
    const Io waited = AwaitInput(fd, deadline);
    if (waited != Io::kDone) return waited;
    const ssize_t n = recv(fd, at, room, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Io::kDone;
    }
    if (n == 0) return Io::kEnded;
    if (errno != EINTR) return Io::kFailed;
  }
}

// Reads exactly `size` bytes; `begun` tells whether the frame they belong to has begun already.
Io ReceiveFull(int fd, uint8_t* data, size_t size, Clock::time_point deadline, bool begun) {
  for (size_t done = 0; done < size;) {
    size_t got = 0;
    const Io io = ReceiveSome(fd, data + done, size - done, deadline, &got);
    if (io == Io::kEnded) return begun || done > 0 ? Io::kCut : Io::kEnded;
    if (io != Io::kDone) return io;
    done += got;
  }
  return Io::kDone;
}

bool Within(uint32_t size, FrameBounds bounds) {
  return size >= bounds.least && size <= bounds.most;
}

}  // namespace

bool SendAll(int fd, const void* data, size_t size, size_t* sent) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (sent != nullptr) *sent = done;
  return ok;
}

Io ReceiveFrame(int fd, std::vector<uint8_t>* frame, Clock::time_point deadline,
                FrameBounds bounds) {
  uint8_t size_field[kSizeField];
  const Io io = ReceiveFull(fd, size_field, sizeof size_field, deadline, false);
  if (io != Io::kDone) return io;
  const uint32_t size = Get32(size_field);
  if (!Within(size, bounds)) return Io::kBadSize;
  frame->resize(size);
  return ReceiveFull(fd, frame->data(), size, deadline, true);
}

Io FrameReader::Next(FrameView* frame, Clock::time_point deadline) {
  for (;;) {
    const Io taken = Take(frame);
    if (taken != Io::kMore) return taken;
    const Io read = Read(deadline);
    if (read != Io::kDone) return read;
  }
}

Io FrameReader::Take(FrameView* frame) {
  const size_t have = end_ - begin_;
  if (have < kSizeField) return Io::kMore;
  const uint32_t size = Get32(in_.data() + begin_);
  if (!Within(size, bounds_)) return Io::kBadSize;
  if (have - kSizeField < size) return Io::kMore;
  frame->at = in_.data() + begin_ + kSizeField;
  frame->size = size;
  // The bytes stay where they are until the next read.
  begin_ += kSizeField + size;
  return Io::kDone;
}

Io FrameReader::ReadSome() { return Read(kNoDeadline); }

Io FrameReader::Read(Clock::time_point deadline) {
  if (!MakeRoom()) return Io::kOverLimit;
  size_t got = 0;
  const Io io = ReceiveSome(fd_, in_.data() + end_, in_.size() - end_, deadline, &got);
  if (io == Io::kEnded && Buffered()) return Io::kCut;
  if (io == Io::kDone) end_ += got;
  return io;
}

void FrameReader::Release() {
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  if (limit_ != nullptr && in_.size() > least_) {
    limit_->Shrink(in_.size() - least_);
    std::vector<uint8_t>(least_).swap(in_);
  }
}

bool FrameReader::MakeRoom() {
  Release();
  const size_t have = end_ - begin_;
  size_t need = have + 1;
  if (have >= kSizeField) {
    const uint32_t size = Get32(in_.data() + begin_);
    if (Within(size, bounds_)) need = std::max(need, kSizeField + size);
  }
  if (begin_ + need > in_.size()) {
    std::memmove(in_.data(), in_.data() + begin_, have);
    begin_ = 0;
    end_ = have;
  }
  if (end_ < in_.size()) return true;
  // Full: the buffer grows by what has come at most, so a peer that announces a large frame and
  // sends little of it costs little.
  constexpr size_t kLeastStep = 64;
  const size_t grown = std::min(need, std::max(in_.size() * 2, kLeastStep));
  if (limit_ != nullptr && !limit_->Grow(grown - in_.size())) return false;
  in_.resize(grown);
  return true;
}

}  // namespace tmx::wire
