// Whole frames over a socketpair: frames that come in pieces, calls interrupted by a signal, a
// peer that goes in the middle of a frame, sizes at and beyond the bounds, and deadlines that
// have passed (no test waits for one to pass).
#include "devhost/frame_io.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wire = tmx::wire;
using wire::Io;

namespace {

// A connected pair of stream sockets; `a` is the side under test.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void CloseB() {
    close(b);
    b = -1;
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  int a = -1, b = -1;
};

// A frame of `type` and id 7 whose body is `body_size` bytes counting up.
std::vector<uint8_t> Frame(size_t body_size, uint16_t type = wire::kRead) {
  std::vector<uint8_t> frame(wire::kHeader + body_size);
  const auto size = static_cast<uint32_t>(wire::kHeaderRest + body_size);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(size >> (8 * i));
  frame[4] = 7;
  frame[8] = static_cast<uint8_t>(type);
  frame[9] = static_cast<uint8_t>(type >> 8);
  for (size_t i = 0; i < body_size; ++i) frame[wire::kHeader + i] = static_cast<uint8_t>(i * 7 + 1);
  return frame;
}

void Write(int fd, const std::vector<uint8_t>& bytes, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, bytes.size());
  ASSERT_TRUE(wire::SendAll(fd, bytes.data() + from, to - from));
}

// Bytes waiting to be read on `fd`.
int Queued(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Waits until `ready` holds. The bound is met only when the code under test hangs: the threads
// it holds cannot be ended, so the test program stops there.
void AwaitThat(const std::function<bool()>& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "hangs";
      std::abort();
    }
    std::this_thread::yield();
  }
}

// Runs `receive` on a thread and fails instead of hanging when it does not return.
Io Bounded(const std::function<Io()>& receive) {
  auto result = std::async(std::launch::async, receive);
  AwaitThat([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

// The three ways a frame is received, each giving the frame as it came (size field included).
using Receive = std::function<Io(int fd, std::vector<uint8_t>* whole)>;
struct Form {
  const char* name;
  Receive receive;
};

std::vector<uint8_t> WithSizeField(const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> whole(wire::kSizeField);
  const auto size = static_cast<uint32_t>(rest.size());
  for (int i = 0; i < 4; ++i) whole[i] = static_cast<uint8_t>(size >> (8 * i));
  whole.insert(whole.end(), rest.begin(), rest.end());
  return whole;
}

const Form kForms[] = {
    {"one frame",
     [](int fd, std::vector<uint8_t>* whole) {
       std::vector<uint8_t> rest;
       const Io io = wire::ReceiveFrame(fd, &rest);
       if (io == Io::kDone) *whole = WithSizeField(rest);
       return io;
     }},
    {"one frame with a deadline",
     [](int fd, std::vector<uint8_t>* whole) {
       std::vector<uint8_t> rest;
       const Io io = wire::ReceiveFrame(fd, &rest, wire::DeadlineIn(60000));
       if (io == Io::kDone) *whole = WithSizeField(rest);
       return io;
     }},
    {"read ahead",
     [](int fd, std::vector<uint8_t>* whole) {
       wire::FrameReader reader(fd, {}, 16);  // small, so that it has to grow
       wire::FrameView frame;
       const Io io = reader.Next(&frame);
       if (io == Io::kDone) whole->assign(frame.whole(), frame.whole() + frame.whole_size());
       return io;
     }},
};

std::atomic<int> g_signals{0};

// A handler without SA_RESTART: a blocked call it interrupts returns EINTR, or the bytes it moved.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { g_signals.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &old_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }
  // Interrupts `thread` once, and waits until the handler has run (or the thread has returned).
  static void Interrupt(pthread_t thread, const std::atomic<bool>& returned) {
    const int before = g_signals.load();
    if (returned) return;
    pthread_kill(thread, SIGUSR1);
    AwaitThat([&] { return g_signals.load() != before || returned; });
  }

 private:
  struct sigaction old_ {};
};

// Receives on a thread of its own, so that the test can feed the other end bit by bit.
class Receiver {
 public:
  Receiver(const Form& form, int fd)
      : thread_([this, &form, fd] {
          tid_ = gettid();
          entered_ = true;
          io_ = form.receive(fd, &got_);
          done_ = true;
        }) {}
  ~Receiver() {
    if (thread_.joinable()) thread_.join();
  }
  Io Wait(std::vector<uint8_t>* got) {
    AwaitThat([this] { return done_.load(); });
    thread_.join();
    *got = got_;
    return io_;
  }
  // Waits until the receiving thread sleeps in the kernel (a read or a poll waiting for bytes).
  void AwaitBlocked() const {
    AwaitThat([this] { return entered_.load(); });
    const std::string stat = "/proc/self/task/" + std::to_string(tid_) + "/stat";
    AwaitThat([&] {
      std::ifstream in(stat);
      std::string line;
      std::getline(in, line);
      const size_t close_paren = line.rfind(')');
      return done_ || (close_paren != std::string::npos && line.size() > close_paren + 2 &&
                       line[close_paren + 2] == 'S');
    });
  }
  // Bytes that the receiving thread has not read yet; 0 as well once it has returned.
  int Unread(int fd) const { return done_ ? 0 : Queued(fd); }
  void Interrupt() { InterruptingSignal::Interrupt(thread_.native_handle(), done_); }

 private:
  std::atomic<bool> entered_{false}, done_{false};
  std::atomic<pid_t> tid_{0};
  Io io_ = Io::kFailed;
  std::vector<uint8_t> got_;
  std::thread thread_;
};

class FrameForms : public ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(All, FrameForms, ::testing::ValuesIn(kForms), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
});

TEST_P(FrameForms, AFrameThatComesOneByteAtATimeIsWhole) {
  Pair pair;
  const std::vector<uint8_t> frame = Frame(300);
  Receiver receiver(GetParam(), pair.a);
  // Each byte goes only once the one before has been read: every read takes one byte.
  for (size_t i = 0; i < frame.size(); ++i) {
    AwaitThat([&] { return receiver.Unread(pair.a) == 0; });
    Write(pair.b, frame, i, i + 1);
  }
  pair.CloseB();  // a receiver that lost count finds the stream ended
  std::vector<uint8_t> got;
  EXPECT_EQ(receiver.Wait(&got), Io::kDone);
  EXPECT_EQ(got, frame);
}

TEST_P(FrameForms, AnInterruptedReadIsMadeAgain) {
  InterruptingSignal signal;
  Pair pair;
  const std::vector<uint8_t> frame = Frame(40);
  Receiver receiver(GetParam(), pair.a);
  // Interrupted before any byte, after part of the size field, and in the body.
  size_t sent = 0;
  for (const size_t next : {size_t{2}, size_t{20}, frame.size()}) {
    AwaitThat([&] { return receiver.Unread(pair.a) == 0; });
    receiver.AwaitBlocked();
    receiver.Interrupt();
    Write(pair.b, frame, sent, next);
    sent = next;
  }
  pair.CloseB();  // a receiver that lost count finds the stream ended
  std::vector<uint8_t> got;
  EXPECT_EQ(receiver.Wait(&got), Io::kDone);
  EXPECT_EQ(got, frame);
}

TEST_P(FrameForms, APeerThatGoesTellsWhereTheStreamEnded) {
  const std::vector<uint8_t> frame = Frame(32);
  const struct {
    size_t sent;
    Io io;
  } kCases[] = {
      {0, Io::kEnded},               // before a frame
      {2, Io::kCut},                 // in the size field
      {wire::kSizeField, Io::kCut},  // after the size field
      {wire::kHeader, Io::kCut},     // after the header
      {frame.size() - 1, Io::kCut},  // one byte short
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sent);
    Pair pair;
    Write(pair.b, frame, 0, c.sent);
    pair.CloseB();
    std::vector<uint8_t> got;
    EXPECT_EQ(Bounded([&] { return GetParam().receive(pair.a, &got); }), c.io);
  }
}

TEST_P(FrameForms, SizesAtTheBoundsComeAndSizesBeyondThemEndTheStream) {
  // A zero-length body, the largest frame (more than a reader holds to begin with), and one
  // byte either side of them.
  const size_t largest_body = wire::kMaxFrame - wire::kHeaderRest;
  for (const size_t body : {size_t{0}, largest_body}) {
    SCOPED_TRACE(body);
    Pair pair;
    const std::vector<uint8_t> frame = Frame(body);
    std::thread writer([&] { wire::SendAll(pair.b, frame); });
    std::vector<uint8_t> got;
    EXPECT_EQ(Bounded([&] { return GetParam().receive(pair.a, &got); }), Io::kDone);
    shutdown(pair.a, SHUT_RDWR);  // a writer left with bytes that nobody reads gives up
    writer.join();
    EXPECT_TRUE(got == frame);
  }
  for (const uint32_t size : {uint32_t{wire::kHeaderRest - 1}, wire::kMaxFrame + 1}) {
    SCOPED_TRACE(size);
    Pair pair;
    std::vector<uint8_t> field(4);
    for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(size >> (8 * i));
    Write(pair.b, field);
    pair.CloseB();  // a reader that took the size would find the body cut
    std::vector<uint8_t> got;
    EXPECT_EQ(Bounded([&] { return GetParam().receive(pair.a, &got); }), Io::kBadSize);
  }
}

TEST(FrameBounds, AnAnswerBoundRefusesAFrameWithoutItsStatus) {
  Pair pair;
  Write(pair.b, Frame(4));  // a header and half of ok and error
  std::vector<uint8_t> got;
  EXPECT_EQ(wire::ReceiveFrame(pair.a, &got, wire::kNoDeadline, wire::kAnswerBounds), Io::kBadSize);
  Pair again;
  Write(again.b, Frame(4));
  wire::FrameReader reader(again.a, wire::kAnswerBounds);
  wire::FrameView frame;
  EXPECT_EQ(reader.Next(&frame), Io::kBadSize);
}

TEST(FrameDeadline, APassedDeadlineTakesWhatHasComeAndWaitsForNothingMore) {
  const auto passed = wire::Clock::now() - std::chrono::milliseconds(5);
  const std::vector<uint8_t> frame = Frame(10);
  {
    Pair pair;
    std::vector<uint8_t> got;
    EXPECT_EQ(Bounded([&] { return wire::ReceiveFrame(pair.a, &got, passed); }), Io::kTimedOut);
    Write(pair.b, frame, 0, 9);  // part of a frame is no frame
    EXPECT_EQ(Bounded([&] { return wire::ReceiveFrame(pair.a, &got, passed); }), Io::kTimedOut);
  }
  {
    Pair pair;
    Write(pair.b, frame);
    std::vector<uint8_t> got;
    EXPECT_EQ(Bounded([&] { return wire::ReceiveFrame(pair.a, &got, passed); }), Io::kDone);
    EXPECT_EQ(WithSizeField(got), frame);
  }
  {
    Pair pair;
    wire::FrameReader reader(pair.a);
    wire::FrameView view;
    EXPECT_EQ(Bounded([&] { return reader.Next(&view, passed); }), Io::kTimedOut);
    Write(pair.b, frame);
    EXPECT_EQ(Bounded([&] { return reader.Next(&view, passed); }), Io::kDone);
    EXPECT_EQ(view.size, frame.size() - wire::kSizeField);
  }
}

TEST(FrameReader, ReadsOnceAndHandsOutOnlyWholeFrames) {
  Pair pair;
  const std::vector<uint8_t> first = Frame(0), second = Frame(100, wire::kWrite);
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  wire::FrameReader reader(pair.a);
  wire::FrameView frame;
  EXPECT_EQ(reader.Take(&frame), Io::kMore);
  // The first frame whole and the second cut: one read, one frame.
  Write(pair.b, both, 0, first.size() + 50);
  AwaitThat([&] { return Queued(pair.a) == static_cast<int>(first.size() + 50); });
  ASSERT_EQ(reader.ReadSome(), Io::kDone);
  ASSERT_EQ(reader.Take(&frame), Io::kDone);
  EXPECT_EQ(frame.header().type, wire::kRead);
  EXPECT_EQ(frame.header().id, 7u);
  EXPECT_EQ(frame.Body().Left(), 0u);
  EXPECT_EQ(reader.Take(&frame), Io::kMore);
  EXPECT_TRUE(reader.Buffered());
  // The rest of the second, then the end of the stream.
  Write(pair.b, both, first.size() + 50);
  pair.CloseB();
  ASSERT_EQ(reader.ReadSome(), Io::kDone);
  ASSERT_EQ(reader.Take(&frame), Io::kDone);
  EXPECT_EQ(frame.header().type, wire::kWrite);
  EXPECT_EQ(std::vector<uint8_t>(frame.whole(), frame.whole() + frame.whole_size()), second);
  EXPECT_EQ(reader.Take(&frame), Io::kMore);
  EXPECT_FALSE(reader.Buffered());
  EXPECT_EQ(reader.ReadSome(), Io::kEnded);
}

TEST(FrameReader, AFrameAfterAWholeOneIsCutWhenThePeerGoes) {
  Pair pair;
  const std::vector<uint8_t> frame = Frame(20);
  Write(pair.b, frame);
  Write(pair.b, frame, 0, 6);
  pair.CloseB();
  wire::FrameReader reader(pair.a);
  wire::FrameView view;
  EXPECT_EQ(reader.Next(&view), Io::kDone);
  EXPECT_EQ(reader.Next(&view), Io::kCut);
}

// Counts what a reader holds beyond its first buffer, and refuses to go past `most`.
class CountingLimit final : public wire::ReadLimit {
 public:
  explicit CountingLimit(size_t most) : most_(most) {}
  bool Grow(size_t more) override {
    if (held + more > most_) return false;
    held += more;
    return true;
  }
  void Shrink(size_t less) override { held -= less; }
  size_t held = 0;

 private:
  size_t most_;
};

TEST(FrameReader, GrowsWithWhatComesAndShrinksBackWhenAllIsHandedOut) {
  Pair pair;
  CountingLimit limit(wire::kMaxFrame);
  wire::FrameReader reader(pair.a, {}, 64, &limit);
  // Every byte of its buffer beyond the first 64 is one the limit was asked for.
  const auto told = [&] { return reader.Holds() == 64 + limit.held; };
  // A frame of the largest size announced, and only 1000 bytes of it sent.
  const std::vector<uint8_t> large = Frame(wire::kMaxFrame - wire::kHeaderRest, wire::kWrite);
  Write(pair.b, large, 0, 1000);
  AwaitThat([&] { return Queued(pair.a) == 1000; });
  wire::FrameView frame;
  while (Queued(pair.a) > 0) ASSERT_EQ(reader.ReadSome(), Io::kDone);
  EXPECT_EQ(reader.Take(&frame), Io::kMore);
  EXPECT_LE(limit.held, 2000u);
  EXPECT_TRUE(told());
  // The rest: the whole frame comes out, and what it held is given back before the next read.
  std::thread writer([&] { Write(pair.b, large, 1000); });  // more than the socket buffers
  const Io whole = reader.Next(&frame);
  writer.join();
  ASSERT_EQ(whole, Io::kDone);
  EXPECT_EQ(std::vector<uint8_t>(frame.whole(), frame.whole() + frame.whole_size()), large);
  EXPECT_GE(limit.held, large.size() - 64);
  EXPECT_TRUE(told());
  reader.Release();
  EXPECT_EQ(limit.held, 0u);
  EXPECT_TRUE(told());
  const std::vector<uint8_t> small = Frame(10);
  Write(pair.b, small);
  ASSERT_EQ(reader.Next(&frame), Io::kDone);
  EXPECT_EQ(std::vector<uint8_t>(frame.whole(), frame.whole() + frame.whole_size()), small);
  EXPECT_EQ(limit.held, 0u);
}

TEST(FrameReader, AFrameThatNeedsMoreThanTheLimitGivesIsOverTheLimit) {
  Pair pair;
  CountingLimit limit(4096);
  wire::FrameReader reader(pair.a, {}, 64, &limit);
  const std::vector<uint8_t> within = Frame(3000), over = Frame(9000);
  Write(pair.b, within);
  wire::FrameView frame;
  ASSERT_EQ(reader.Next(&frame), Io::kDone);
  EXPECT_EQ(frame.size, within.size() - wire::kSizeField);
  Write(pair.b, over);
  EXPECT_EQ(reader.Next(&frame), Io::kOverLimit);
  EXPECT_LE(limit.held, 4096u);
}

TEST(SendAll, AnInterruptedSendGoesOnWhereItStopped) {
  InterruptingSignal signal;
  Pair pair;
  const int small = 4096;
  setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::vector<uint8_t> frame = Frame(size_t{256} * 1024);
  std::atomic<bool> sent{false}, returned{false};
  std::atomic<pid_t> sender_tid{0};
  std::thread sender([&] {
    sender_tid = gettid();
    sent = wire::SendAll(pair.a, frame);
    returned = true;
    shutdown(pair.a, SHUT_WR);  // a send that gave up leaves the receiver a cut frame
  });
  std::vector<uint8_t> got;
  auto read_some = [&] {
    uint8_t chunk[1024];
    const ssize_t n = recv(pair.b, chunk, sizeof chunk, 0);
    if (n > 0) got.insert(got.end(), chunk, chunk + n);
    return n > 0;
  };
  // The sender fills the socket and blocks: each signal stops its send with some bytes moved or
  // none, and the send must go on from there. (Where signals are held until the call returns, as
  // under the thread sanitizer, the reads here let it return.)
  AwaitThat([&] { return sender_tid != 0; });
  for (int i = 0; i < 20 && !returned; ++i) {
    const int before = g_signals.load();
    pthread_kill(sender.native_handle(), SIGUSR1);
    // Nothing is read while the handler may still come: a send blocked on a full socket then
    // ends with nothing moved (EINTR) as well as with part of the frame moved.
    for (int spin = 0; spin < 100000 && g_signals.load() == before; ++spin)
      std::this_thread::yield();
    while (g_signals.load() == before && !returned && read_some()) {
    }
  }
  while (read_some()) {
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(got == frame);
}

TEST(SendAll, APeerThatIsGoneFailsTheSendWithoutASignal) {
  Pair pair;
  pair.CloseB();
  size_t sent = 99;
  // A SIGPIPE would end the test program here.
  EXPECT_FALSE(wire::SendAll(pair.a, Frame(10), &sent));
  EXPECT_EQ(sent, 0u);
}

}  // namespace
