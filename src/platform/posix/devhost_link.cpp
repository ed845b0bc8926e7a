#include "platform/posix/devhost_link.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "devhost/frame_io.h"
#include "devhost/peer_access.h"
#include "devhost/system_folder.h"
#include "platform/posix/folder_notes.h"
#include "platform/posix/notes.h"
#include "platform/posix/settings.h"

namespace tmx::posix {

AnswerSink* HostAnswer::Take(const wire::Header& /*header*/, bool ok, DWORD error,
                             wire::Reader& fields) {
  ok_ = ok;
  // A failure must leave a last-error code: a host that gives none has failed in general.
  error_ = ok ? 0 : error != 0 ? error : ERROR_GEN_FAILURE;
  if (fields.Left() > 0) {
    body_.assign(fields.Here(), fields.Here() + fields.Left());
  } else {
    body_.clear();
  }
  fields_ = wire::Reader(body_.data(), body_.size());
  return nullptr;
}

namespace {

// Counts the forks this process came out of as the child: a connection made before one belongs
// to the parent.
std::atomic<unsigned> g_forks{0};

std::atomic<int> g_host_wait_ms{kHostWaitMs};

wire::Clock::time_point HostDeadline() {
  return wire::DeadlineIn(g_host_wait_ms.load(std::memory_order_relaxed));
}

std::string HostWaitText() {
  return std::to_string(g_host_wait_ms.load(std::memory_order_relaxed)) + " ms";
}

// The thread's time under the arbitration lock (BeginArbitrationRequests): whether it holds the
// lock, and whether the connection could not be made just before it took it (ReachHost).
// Trivially destructible: the library's detach hook may take the lock after the thread's own
// objects went.
struct ArbitrationRequests {
  bool held = false;
  bool unreached = false;
};
thread_local ArbitrationRequests t_arbitration;

// Why no connection could be made: the outcome for the request, and the note that says it (none
// when the key is empty).
struct Unreached {
  Outcome outcome = Outcome::kNoHost;
  std::string key, text;
};

// One request that waits for its first answer, or (made on the heap) one whose later frames
// will come.
struct Request {
  uint32_t id = 0;
  uint16_t type = 0;
  AnswerSink* sink = nullptr;
  bool answered = false;   // its first answer was taken
  bool taking = false;     // a reader gives it its answer, without the lock
  bool timed_out = false;  // no answer came before the deadline
  wire::Clock::time_point deadline = wire::kNoDeadline;
  std::condition_variable* waiter = nullptr;  // the requester, while it waits
};

struct Connection {
  Connection(int descriptor, Epoch number)
      : fd(descriptor), epoch(number), in(descriptor, wire::kAnswerBounds) {}
  ~Connection() {
    if (fd >= 0) close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  Epoch epoch;
  unsigned forks = 0;    // g_forks when it was made
  bool dead = false;     // ended: nothing more is sent or read on it
  bool reading = false;  // a thread reads it now
  uint32_t next_id = 1;
  std::vector<Request*> waiting;  // requests that wait for their first answer
  std::vector<Request*> staying;  // requests whose later frames will come (owned)
  std::mutex send_mu;             // one frame is sent whole before the next
  // What was read ahead; only the reading thread touches it.
  wire::FrameReader in;
};

void Erase(std::vector<Request*>& list, Request* request) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == request) {
      list[i] = list.back();
      list.pop_back();
      return;
    }
  }
}

// Sends a frame whole; *any tells whether some of it went out.
bool Send(Connection& c, const std::vector<uint8_t>& frame, bool* any) {
  std::lock_guard<std::mutex> lock(c.send_mu);
  size_t sent = 0;
  const bool whole = wire::SendAll(c.fd, frame, &sent);
  if (sent > 0) *any = true;
  return whole;
}

// Connects `fd` to the host's socket within the deadline. A Unix socket's connect waits while
// the host's backlog is full, and a non-blocking one cannot be polled for room as a TCP connect
// can: the send time-out bounds that wait (EAGAIN once it ran out), set again after a signal for
// the time left, and cleared once connected so that sends keep no limit. 0, or the errno.
int ConnectWithin(int fd, const sockaddr_un& address, wire::Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - wire::Clock::now());
    if (left.count() <= 0) return EAGAIN;  // a zero time-out would mean none
    timeval wait{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const timeval none{};
      return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) == 0 ? 0 : errno;
    }
    if (errno != EINTR) return errno;
  }
}

class HostLink {
 public:
  HostLink() {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
  }

  Outcome Exchange(wire::Writer& request, AnswerSink* sink, Epoch on, Epoch* used) {
    std::unique_lock<std::mutex> lock(mu_);
    ForgetAfterFork();
    if (on != 0 && (conn_ == nullptr || conn_->dead || conn_->epoch != on)) return Outcome::kStale;
    const std::vector<uint8_t>& frame = request.Finish();
    const auto type = static_cast<uint16_t>(frame[8] | frame[9] << 8);
    for (int attempt = 0;; ++attempt) {
      if (!Connected()) return unreached_.outcome;
      const std::shared_ptr<Connection> c = conn_;
      Request r;
      r.id = NewId(*c);
      r.type = type;
      r.sink = sink;
      if (t_arbitration.held) r.deadline = HostDeadline();
      c->waiting.push_back(&r);
      request.SetId(r.id);
      lock.unlock();
      bool any_sent = false;
      // A connection that takes no more is shut, so that its reader sees the end.
      if (!Send(*c, frame, &any_sent)) shutdown(c->fd, SHUT_RDWR);
      lock.lock();
      Await(lock, *c, r);
      if (used != nullptr) *used = c->epoch;
      if (r.answered) return Outcome::kAnswered;
      if (r.timed_out) {
        t_arbitration.unreached = true;
        unreached_ = Unreached{};
        NoteOnce("device host not answering",
                 "the device host at " + SocketPath() + " did not answer within " + HostWaitText() +
                     " a request made under the arbitration lock; its connection was given up, "
                     "and the request failed as with no device host");
        return Outcome::kNoHost;
      }
      // Nothing of the request reached a host that had just ended: one new connection is tried
      // for a request that carries no handle of the old one.
      if (any_sent || on != 0 || attempt > 0) return Outcome::kLost;
    }
  }

  // Before the arbitration lock: the connection is made now when there is none.
  void Reach() {
    std::lock_guard<std::mutex> lock(mu_);
    ForgetAfterFork();
    t_arbitration.unreached = (conn_ == nullptr || conn_->dead) && !Connect();
  }

 private:
  // A connection made before a fork is the parent's: the child forgets it without a word to the
  // host (the parent goes on using it) and without running anything that waited on it.
  void ForgetAfterFork() {
    if (conn_ == nullptr || conn_->forks == g_forks.load(std::memory_order_relaxed)) return;
    close(conn_->fd);
    conn_->fd = -1;
    conn_->dead = true;
    conn_->waiting.clear();
    conn_->staying.clear();
    conn_.reset();
    receiver_running_ = false;  // it ran in the parent
  }

  static std::string SocketPath() { return GetSettings().root + "/" + wire::kSocketName; }

  // A live connection, made when there is none. Under the arbitration lock a host that could
  // not be reached (before the lock or under it) or did not answer in time is not tried again
  // for the rest of the hold, so that one arbitration call waits for the host once at most. False,
  // with the note of why, when there is none; unreached_ holds the outcome.
  bool Connected() {
    if (conn_ != nullptr && !conn_->dead) return true;
    if (!(t_arbitration.held && t_arbitration.unreached) && Connect()) return true;
    t_arbitration.unreached = t_arbitration.held;
    if (!unreached_.key.empty()) NoteOnce(unreached_.key, unreached_.text);
    return false;
  }

  // Makes the connection and reads the host's greeting, within the host wait. On failure
  // unreached_ says why, and no note is written yet: an attempt before the arbitration lock is
  // made for requests that may never come.
  bool Connect() {
    unreached_ = Unreached{};
    const std::string path = SocketPath();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
      return Unreach(Outcome::kNoHost, "no device host",
                     "the device host's socket path " + path +
                         " is too long for a socket; device and service requests fail (choose "
                         "a shorter TULMEX_ROOT)");
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const wire::Clock::time_point deadline = HostDeadline();
    const int why = ConnectWithin(fd, address, deadline);
    if (why == EAGAIN) {
      close(fd);
      return Unreach(Outcome::kNoHost, "device host not answering",
                     "the device host at " + path + " did not take a connection within " +
                         HostWaitText() +
                         " (its backlog is full); device and service requests fail as with no "
                         "device host until it does");
    }
    if (why != 0) {
      close(fd);
      // Closed to this process: refused, as by a host of another user.
      if (why == EACCES && devhost::IsSystemRoot(GetSettings().root))
        return Unreach(Outcome::kRefused, "device host of another user", ClosedHostNote(path, why));
      return Unreach(Outcome::kNoHost, "no device host",
                     "no device host serves the runtime folder " + GetSettings().root + " (" +
                         path + ": " + std::strerror(why) +
                         "); device and service requests fail until one does (tulmex-devsim "
                         "--root FOLDER)");
    }
    // Only a host of this user (in the system folder: of root or the system group) is talked to:
    // another user's would see the requests and could answer for devices and services it does
    // not own.
    ucred peer{};
    bool known = false;
    if (!devhost::StreamPeerAllowed(fd, GetSettings().root, &peer, &known)) {
      close(fd);
      return Unreach(Outcome::kRefused, "device host of another user", ForeignHostNote(path, peer));
    }
    auto c = std::make_shared<Connection>(fd, ++epoch_);
    c->forks = g_forks.load(std::memory_order_relaxed);
    // Nothing else uses the connection before it is in place: the greeting is read here.
    const uint32_t id = c->next_id++;
    wire::Writer hello(id, wire::kHello);
    hello.U32(wire::kVersion).U32(static_cast<uint32_t>(getpid()));
    bool any = false;
    if (!Send(*c, hello.Finish(), &any)) return false;
    wire::FrameView frame;
    const wire::Io greeted = c->in.Next(&frame, deadline);
    if (greeted == wire::Io::kTimedOut) {
      return Unreach(Outcome::kNoHost, "device host not answering",
                     "the device host at " + path +
                         " took the connection but did not greet "
                         "within " +
                         HostWaitText() +
                         "; device and service requests fail as with no device host until it "
                         "does");
    }
    if (greeted != wire::Io::kDone) return false;
    const wire::Header header = frame.header();
    wire::Reader fields = frame.Body();
    const uint32_t ok = fields.U32();
    (void)fields.U32();
    const uint32_t version = fields.U32();
    // A host older than the overlapped transfers would answer them as it cannot.
    if (header.id != id || header.type != (wire::kHello | wire::kAnswer) || ok != 1 ||
        !fields.ok() || version < wire::kVersion) {
      return Unreach(Outcome::kNoHost, "device host greeting",
                     "the device host at " + path + " did not greet with version " +
                         std::to_string(wire::kVersion) +
                         " or later; device and service requests fail");
    }
    conn_ = std::move(c);
    return true;
  }

  bool Unreach(Outcome outcome, const char* key, std::string text) {
    unreached_ = {outcome, key, std::move(text)};
    return false;
  }

  static bool InUse(const Connection& c, uint32_t id) {
    for (const Request* r : c.waiting)
      if (r->id == id) return true;
    for (const Request* r : c.staying)
      if (r->id == id) return true;
    return false;
  }

  static uint32_t NewId(Connection& c) {
    for (;;) {
      const uint32_t id = c.next_id++;
      if (id != 0 && !InUse(c, id)) return id;
    }
  }

  static bool RequesterWaits(const Connection& c) {
    for (const Request* r : c.waiting)
      if (r->waiter != nullptr) return true;
    return false;
  }

  // Waits until the request has its first answer or the connection has ended, reading the
  // connection whenever no other thread does. A request with a deadline that passes gives the
  // connection up (TimedOut); one whose answer a reader is handing over waits for it.
  void Await(std::unique_lock<std::mutex>& lock, Connection& c, Request& r) {
    std::condition_variable cv;
    r.waiter = &cv;
    while (!r.answered && !c.dead) {
      if (!c.reading) {
        Read(lock, c, &r);
      } else if (r.deadline == wire::kNoDeadline || r.taking) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, r.deadline) == std::cv_status::timeout && !r.answered &&
                 !r.taking && !c.dead) {
        TimedOut(c, r);
      }
    }
    r.waiter = nullptr;
  }

  // No answer came in time: the host counts as one that cannot serve, and its connection is
  // given up, so that a late answer cannot come to a request that has ended, and a handle the
  // host opened for it late is closed with the connection.
  void TimedOut(Connection& c, Request& r) {
    r.timed_out = true;
    Die(c);
  }

  // The reader's turn: reads and hands out frames until `mine` has its answer, or, for the
  // receiving thread (`mine` null), while transfers are pending and no requester waits to read;
  // or until the connection ends. Then passes the turn on.
  void Read(std::unique_lock<std::mutex>& lock, Connection& c, Request* mine) {
    c.reading = true;
    const wire::Clock::time_point deadline = mine != nullptr ? mine->deadline : wire::kNoDeadline;
    while (!c.dead &&
           (mine != nullptr ? !mine->answered : !c.staying.empty() && !RequesterWaits(c))) {
      // Frames for others that keep coming do not keep the reader past its deadline.
      if (deadline != wire::kNoDeadline && wire::Clock::now() >= deadline) {
        TimedOut(c, *mine);
        break;
      }
      lock.unlock();
      wire::FrameView frame;
      const wire::Io io = c.in.Next(&frame, deadline);
      const bool whole = io == wire::Io::kDone;
      // The reader's own answer is taken before the lock: only the reader ends a request.
      const bool own = whole && mine != nullptr && frame.header().id == mine->id;
      AnswerSink* next = nullptr;
      const bool taken = own && Take(*mine, true, frame, &next);
      lock.lock();
      if (io == wire::Io::kTimedOut && !c.dead) {
        TimedOut(c, *mine);
        break;
      }
      if (!whole || (own && !taken) || (!own && !Dispatch(lock, c, frame))) {
        Die(c);
        break;
      }
      if (own) Answered(c, mine, next);
    }
    c.reading = false;
    PassTheTurn(c);
  }

  // Gives one frame to the request it answers (its first answer, or a later frame); false when
  // the frame does not fit the request. The sink's next sink goes to *next.
  static bool Take(const Request& r, bool first, const wire::FrameView& frame, AnswerSink** next) {
    const wire::Header header = frame.header();
    const bool refused = first && header.type == (wire::kBadRequest | wire::kAnswer);
    if (!refused && header.type != (r.type | wire::kAnswer)) return false;
    wire::Reader fields = frame.Body();
    const bool ok = fields.U32() == 1 && !refused;
    const DWORD error = fields.U32();
    wire::Reader none(nullptr, 0);
    *next = r.sink->Take(header, ok, error, refused ? none : fields);
    return true;
  }

  // A request's first answer was taken: it is over, or stays for the frames that follow.
  void Answered(Connection& c, Request* r, AnswerSink* next) {
    Erase(c.waiting, r);
    if (next != nullptr) {
      auto* stays = new Request;
      stays->id = r->id;
      stays->type = r->type;
      stays->sink = next;
      stays->answered = true;
      c.staying.push_back(stays);
      StartReceiver();
    }
    r->answered = true;
    if (r->waiter != nullptr) r->waiter->notify_one();  // `r` may be gone from here on
  }

  // Hands a frame to another thread's request; false when it answers none of them.
  bool Dispatch(std::unique_lock<std::mutex>& lock, Connection& c, const wire::FrameView& frame) {
    const uint32_t id = frame.header().id;
    Request* r = nullptr;
    bool first = true;
    for (Request* w : c.waiting) {
      if (w->id == id) r = w;
    }
    if (r == nullptr) {
      first = false;
      for (Request* s : c.staying) {
        if (s->id == id) r = s;
      }
    }
    if (r == nullptr) return false;
    // Only the reader ends a request, so `r` stays while the sink copies out of the frame; its
    // requester does not give up on it meanwhile.
    r->taking = true;
    lock.unlock();
    AnswerSink* next = nullptr;
    const bool taken = Take(*r, first, frame, &next);
    lock.lock();
    r->taking = false;
    if (!taken) return false;
    if (first) {
      Answered(c, r, next);
    } else if (next == nullptr) {
      Erase(c.staying, r);
      delete r;
    } else {
      r->sink = next;
    }
    return true;
  }

  // The connection has ended: every request on it is over.
  void Die(Connection& c) {
    c.dead = true;
    shutdown(c.fd, SHUT_RDWR);
    for (Request* r : c.waiting) {
      if (r->waiter != nullptr) r->waiter->notify_one();
    }
    c.waiting.clear();
    std::vector<Request*> staying;
    staying.swap(c.staying);
    for (Request* r : staying) {
      r->sink->Lost();
      delete r;
    }
  }

  // After a reader's turn: a requester that waits reads next, else the receiving thread while
  // transfers are pending.
  void PassTheTurn(Connection& c) {
    for (Request* r : c.waiting) {
      if (r->waiter != nullptr) {
        r->waiter->notify_one();
        return;
      }
    }
    if (!c.staying.empty() || receiver_running_) StartReceiver();
  }

  void StartReceiver() {
    if (receiver_running_) {
      receiver_cv_.notify_one();
      return;
    }
    receiver_running_ = true;
    try {
      std::thread([this] { Receive(); }).detach();
    } catch (const std::system_error&) {
      receiver_running_ = false;  // the ends are read when a requester next reads
    }
  }

  // The receiving thread: reads while transfers are pending and no requester reads.
  void Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const std::shared_ptr<Connection> c = conn_;
      if (c == nullptr || c->dead || c->staying.empty()) break;
      if (!c->reading && !RequesterWaits(*c)) {
        Read(lock, *c, nullptr);
        continue;
      }
      receiver_cv_.wait(lock);
    }
    receiver_running_ = false;
  }

  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  Epoch epoch_ = 0;
  Unreached unreached_;  // why the last Connect failed
  bool receiver_running_ = false;
  std::condition_variable receiver_cv_;
};

HostLink& Link() {
  // Never destroyed: the library's detach hook may still reach the host while the process's
  // static objects are being destroyed, and the receiving thread may still run.
  static HostLink* const link = new HostLink;
  return *link;
}

}  // namespace

void SetHostWait(int milliseconds) {
  g_host_wait_ms.store(milliseconds, std::memory_order_relaxed);
}

void ReachHost() { Link().Reach(); }

void BeginArbitrationRequests() { t_arbitration.held = true; }

void EndArbitrationRequests() { t_arbitration = ArbitrationRequests{}; }

Outcome Exchange(wire::Writer& request, AnswerSink* sink, Epoch on, Epoch* used) {
  return Link().Exchange(request, sink, on, used);
}

}  // namespace tmx::posix
