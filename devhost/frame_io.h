// Whole frames of the wire format (devhost/wire.h) over a stream socket: sending every byte, and
// receiving frames header first, then body, within the bounds of the format.
//
// Two ways to receive: ReceiveFrame reads exactly one frame and nothing after it, for a client
// that has one request out at a time; FrameReader reads ahead and cuts what came into frames, for
// a side that takes many frames on one connection (the host's server, the library's link). A
// FrameReader either reads until a frame is whole (Next) or, after a poll said the socket is
// readable, reads once and hands out the frames that are whole (ReadSome, then Take), so that the
// caller never blocks in the middle of a frame. A reader's buffer grows in steps as the bytes of
// a frame come, never to the size a frame announces before its bytes are there; a side that
// bounds what its peer may make it hold gives the reader a ReadLimit.
//
// Interrupted calls (EINTR) are made again; a send never raises SIGPIPE. POSIX and the standard
// library only, and no exception of its own: the library's POSIX layer uses it.
#ifndef TULMEX_DEVHOST_FRAME_IO_H
#define TULMEX_DEVHOST_FRAME_IO_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devhost/wire.h"

namespace tmx::wire {

using Clock = std::chrono::steady_clock;
// A wait without a time limit.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
// The deadline `ms` milliseconds from now.
inline Clock::time_point DeadlineIn(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// The size fields a side takes; any other ends the connection, as nothing after it can be framed.
struct FrameBounds {
  uint32_t least = kHeaderRest;
  uint32_t most = kMaxFrame;
};
// ok and error, which start every answer.
constexpr uint32_t kStatusSize = 8;
constexpr FrameBounds kAnswerBounds{kHeaderRest + kStatusSize, kMaxFrame};

// What became of a send or a receive.
enum class Io {
  kDone,       // the whole frame went, or came
  kMore,       // (FrameReader::Take) no whole frame has come yet
  kEnded,      // the stream ended where a frame would begin
  kCut,        // the stream ended inside a frame
  kBadSize,    // a size field outside the bounds
  kOverLimit,  // (FrameReader) the frame that has begun needs more room than its ReadLimit gives
  kTimedOut,   // the deadline passed before the frame was whole
  kFailed,     // the socket failed
};

// Sends every byte. False when the socket failed or the peer is gone; *sent (when given) tells
// how many bytes went before that.
bool SendAll(int fd, const void* data, size_t size, size_t* sent = nullptr);
inline bool SendAll(int fd, const std::vector<uint8_t>& bytes, size_t* sent = nullptr) {
  return SendAll(fd, bytes.data(), bytes.size(), sent);
}
inline bool SendFrame(int fd, Writer& frame) { return SendAll(fd, frame.Finish()); }

// Receives one frame into *frame: the bytes after its size field (the rest of the header, then
// the body). Reads nothing past it.
Io ReceiveFrame(int fd, std::vector<uint8_t>* frame, Clock::time_point deadline = kNoDeadline,
                FrameBounds bounds = {});

// One frame that a FrameReader holds: `at` points after its size field and `size` is that field.
// Valid until the reader next reads.
struct FrameView {
  const uint8_t* at = nullptr;
  uint32_t size = 0;

  Header header() const { return ParseHeader(at); }
  Reader Body() const { return {at + kHeaderRest, size - kHeaderRest}; }
  // The frame with its size field, as it came.
  const uint8_t* whole() const { return at - kSizeField; }
  size_t whole_size() const { return kSizeField + size; }
};

// What a reader holds to begin with; it grows, at most doubling at a time, to the largest frame
// that comes.
constexpr size_t kReadAhead = size_t{64} * 1024;

// What a reader's buffer may grow by, asked before each growth beyond the buffer it began with
// and told when it shrinks back to that buffer.
class ReadLimit {
 public:
  virtual ~ReadLimit() = default;
  virtual bool Grow(size_t more) = 0;
  virtual void Shrink(size_t less) = 0;
};

class FrameReader {
 public:
  // With a limit (which must outlive the reader) the buffer also shrinks back to `buffer` at the
  // next read or Release once all it held was handed out; what it still holds beyond `buffer`
  // when it is destroyed is not given back to the limit.
  explicit FrameReader(int fd, FrameBounds bounds = {}, size_t buffer = kReadAhead,
                       ReadLimit* limit = nullptr)
      : fd_(fd), bounds_(bounds), in_(buffer), least_(buffer), limit_(limit) {}

  // The next frame, reading as long as it takes (up to the deadline).
  Io Next(FrameView* frame, Clock::time_point deadline = kNoDeadline);
  // The next frame of what has been read, without reading: kDone, kMore or kBadSize.
  Io Take(FrameView* frame);
  // One read of what has come (blocking when nothing has): kDone, or kEnded, kCut or kFailed.
  Io ReadSome();
  // Whether bytes that no Take has handed out are held.
  bool Buffered() const { return end_ > begin_; }
  // The size of its buffer now.
  size_t Holds() const { return in_.size(); }
  // With a limit: when nothing is held, the buffer goes back to the one it began with (each read
  // does so as well). The frames handed out are no longer valid.
  void Release();

 private:
  // Room at the end of the input for at least one more byte of the frame that has begun; false
  // when the limit refused it.
  bool MakeRoom();
  Io Read(Clock::time_point deadline);

  int fd_;
  FrameBounds bounds_;
  std::vector<uint8_t> in_;
  size_t least_;  // the buffer it began with
  ReadLimit* limit_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace tmx::wire

#endif  // TULMEX_DEVHOST_FRAME_IO_H
