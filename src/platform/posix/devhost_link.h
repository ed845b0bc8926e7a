// The connection of this process to the device host: made at the first request, once per
// process, and made again when the host has restarted. Any number of threads may have requests on
// it at once; a request waits for its answer or for the connection to end, never longer. Making
// the connection (the connect and the host's greeting) waits no longer than the host wait, and so
// does a request made while its thread holds the arbitration lock; a host that takes longer
// counts as no host.
//
// Answers are matched to their requests by id. The thread that waits for an answer reads the
// connection itself when no other thread does, so in the common case an answer reaches its
// requester without passing through another thread; a frame that belongs to another request is
// handed to it by whichever thread read it. While transfers are pending and no requester reads,
// a receiving thread of the link reads their ends.
#ifndef TULMEX_PLATFORM_POSIX_DEVHOST_LINK_H
#define TULMEX_PLATFORM_POSIX_DEVHOST_LINK_H

#include <cstdint>
#include <vector>

#include "devhost/wire.h"
#include "platform/platform.h"

namespace tmx::posix {

enum class Outcome {
  kAnswered,  // the host answered; see the sink
  kNoHost,    // no host serves the runtime folder
  kRefused,   // the host at the runtime folder's socket runs as another user: it is not used
  kLost,      // the connection ended before the answer came (the host ended, or spoke nonsense)
  kStale,     // the request needs a connection that has ended since
};

// What takes the answers to one request. Take() and Lost() run on the thread that read the
// frame, which may be another than the requester's; they must not make requests of the host.
class AnswerSink {
 public:
  // One answer frame: its header, status and the reader over the fields after the status (none
  // for an answer that says the host could not take the request). Returns null when the request
  // is over, else the sink for the frames that follow with the same id (a transfer that stays
  // pending): that sink lives until its own Take() returns null or Lost() is called on it.
  virtual AnswerSink* Take(const wire::Header& header, bool ok, DWORD error,
                           wire::Reader& fields) = 0;
  // The connection ended while the sink waited for a later frame.
  virtual void Lost() {}

 protected:
  ~AnswerSink() = default;
};

// The answer to one request, kept: its status and a reader over the fields of its type.
class HostAnswer final : public AnswerSink {
 public:
  HostAnswer() = default;
  HostAnswer(const HostAnswer&) = delete;
  HostAnswer& operator=(const HostAnswer&) = delete;

  bool ok() const { return ok_; }
  DWORD error() const { return error_; }
  wire::Reader& Fields() { return fields_; }

  AnswerSink* Take(const wire::Header& header, bool ok, DWORD error, wire::Reader& fields) override;

 private:
  std::vector<uint8_t> body_;
  bool ok_ = false;
  DWORD error_ = 0;
  wire::Reader fields_{nullptr, 0};
};

// A connection number: every connection this process makes gets a new one. Handles remember the
// connection they were opened on.
using Epoch = uint64_t;

// How long an idle host on this machine may take to take a connection and greet, or to answer a
// request made under the arbitration lock (the contention driver's, which lives in the host's
// memory): such a host answers within a millisecond, so the wait is there only for a host that
// cannot serve (its backlog full, stopped, at its descriptor limit). It stays well above what a
// busy machine running sanitizers adds, since a working host taken for a lost one loses the
// connection's handles; and short, since every process's arbitration call may wait for it.
constexpr int kHostWaitMs = 2000;

// Sets the host wait in milliseconds (test programs linked with this layer shorten it).
void SetHostWait(int milliseconds);

// Called by LockArbitration before it takes the lock, and by UnlockArbitration (or a
// LockArbitration that failed) after it: between them the thread's requests are bounded by the
// host wait. A host that could not be reached by ReachHost just before, or that did not connect
// or answer in time under the lock, is not tried again until the lock is given back: the
// requests fail at once as that attempt did.
void BeginArbitrationRequests();
void EndArbitrationRequests();
// Makes the connection now when there is none (PrepareDeviceRequests, before LockArbitration),
// so that a host that cannot serve this process keeps no other process waiting on the lock. Only
// calls that will talk to the host under the lock come here: the others never reach the host.
void ReachHost();

// Sends `request` and waits for its first answer, which `sink` takes. With `on` non-zero the
// request is sent only on that connection (it carries a handle of it), else on the current one,
// made or made again as needed; *used receives the connection it went on.
Outcome Exchange(wire::Writer& request, AnswerSink* sink, Epoch on = 0, Epoch* used = nullptr);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_DEVHOST_LINK_H
