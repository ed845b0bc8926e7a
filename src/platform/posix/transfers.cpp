// ReadFile, WriteFile, GetOverlappedResult and CancelIo on the device host's devices, and the
// comm time-outs of a port.
//
// A transfer with an overlapped record on a handle opened with FILE_FLAG_OVERLAPPED asks the host
// to let it stay pending. One that ends at once is done like a synchronous one, and its record
// and event are set before the call returns. One that stays pending is kept here until its end
// comes from the host (the device ended it, or it was cancelled or its handle closed) or the
// connection ends (ERROR_GEN_FAILURE): then the data read lands in the caller's buffer, the
// record gets the error (Internal) and the bytes moved (InternalHigh), and the event is
// signalled. Pending transfers are told apart by their records.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/devhost_handles.h"
#include "platform/posix/devhost_link.h"
#include "platform/posix/events.h"
#include "platform/posix/posix.h"

namespace tmx::posix {
namespace {

// A frame larger than this is not kept for the thread's next request.
constexpr size_t kKeptRequest = size_t{256} * 1024;

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

DWORD Unanswered(Outcome outcome) {
  return outcome == Outcome::kNoHost ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
}

// The error of a finished transfer's answer; a failure without a code counts as a general one.
DWORD ErrorOf(bool ok, DWORD error) {
  if (ok) return ERROR_SUCCESS;
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

// Where one transfer's data goes or comes from.
struct Target {
  bool read;
  void* buffer;
  DWORD size;
  OVERLAPPED* overlapped;  // null for a synchronous transfer
};

// Takes the fields of a finished transfer: the bytes read into the buffer (never more than it
// holds), or the count written. Returns the bytes moved.
DWORD TakeFields(const Target& t, wire::Reader& fields) {
  if (t.read) {
    const uint8_t* data = nullptr;
    uint32_t got = 0;
    fields.Bytes(&data, &got);
    got = std::min<uint32_t>(got, t.size);
    if (got > 0) std::memcpy(t.buffer, data, got);
    return got;
  }
  return std::min<uint32_t>(fields.U32(), t.size);
}

class Pending;

// The transfers that are pending now.
struct Registry {
  std::mutex mu;
  std::condition_variable ended;
  std::vector<Pending*> pending;
};

Registry& Transfers() {
  static auto* const registry = new Registry;  // never destroyed, like the link
  return *registry;
}

// A pending transfer: takes the frame that ends it, or the end of the connection.
class Pending final : public AnswerSink {
 public:
  Pending(const Target& target, HANDLE file, uint32_t id, std::thread::id thread)
      : target_(target), file_(file), id_(id), thread_(thread) {}

  AnswerSink* Take(const wire::Header& /*header*/, bool ok, DWORD error,
                   wire::Reader& fields) override {
    const DWORD moved = TakeFields(target_, fields);
    End(ErrorOf(ok, error), moved);
    return nullptr;
  }
  void Lost() override { End(ERROR_GEN_FAILURE, 0); }

  const OVERLAPPED* overlapped() const { return target_.overlapped; }
  HANDLE file() const { return file_; }
  uint32_t id() const { return id_; }
  std::thread::id thread() const { return thread_; }

 private:
  // The record may be released by its owner once it reads as ended: it is not touched after.
  void End(DWORD error, DWORD moved) {
    const HANDLE event = target_.overlapped->hEvent;
    {
      Registry& r = Transfers();
      std::lock_guard<std::mutex> lock(r.mu);
      target_.overlapped->Internal = error;
      target_.overlapped->InternalHigh = moved;
      r.pending.erase(std::find(r.pending.begin(), r.pending.end(), this));
      r.ended.notify_all();
    }
    SignalEvent(event);
    delete this;
  }

  const Target target_;
  const HANDLE file_;
  const uint32_t id_;
  const std::thread::id thread_;
};

// The first answer to a transfer: its end, or word that it has started and stays pending.
class Start final : public AnswerSink {
 public:
  Start(const Target& target, HANDLE file, bool may_stay)
      : target_(target), file_(file), may_stay_(may_stay), thread_(std::this_thread::get_id()) {}

  AnswerSink* Take(const wire::Header& header, bool ok, DWORD error,
                   wire::Reader& fields) override {
    if (may_stay_ && !ok && error == ERROR_IO_PENDING) {
      auto* pending = new Pending(target_, file_, header.id, thread_);
      Registry& r = Transfers();
      std::lock_guard<std::mutex> lock(r.mu);
      target_.overlapped->Internal = ERROR_IO_PENDING;
      target_.overlapped->InternalHigh = 0;
      r.pending.push_back(pending);
      pending_ = true;
      return pending;
    }
    error_ = ErrorOf(ok, error);
    moved_ = TakeFields(target_, fields);
    return nullptr;
  }

  bool pending() const { return pending_; }
  DWORD error() const { return error_; }
  DWORD moved() const { return moved_; }

 private:
  const Target target_;
  const HANDLE file_;
  const bool may_stay_;
  const std::thread::id thread_;
  bool pending_ = false;
  DWORD error_ = ERROR_SUCCESS;
  DWORD moved_ = 0;
};

// The thread's request frame, kept between its transfers so that a piece costs no allocation.
wire::Writer& RequestFrame(uint16_t type) {
  thread_local wire::Writer frame(0, 0);
  if (frame.Offset() > kKeptRequest) frame = wire::Writer(0, 0);
  frame.Reset(0, type);
  return frame;
}

BOOL Transfer(bool read, HANDLE file, void* buffer, DWORD size, DWORD* transferred,
              OVERLAPPED* overlapped) {
  HostHandle host{};
  if (!FindHandle(HandleKind::kDevice, file, &host)) return Fail(ERROR_INVALID_HANDLE);
  if ((buffer == nullptr && size != 0) || size > wire::kMaxTransfer)
    return Fail(ERROR_INVALID_PARAMETER);
  if (transferred != nullptr) *transferred = 0;
  // On a handle opened without FILE_FLAG_OVERLAPPED the record only receives the outcome.
  const bool may_stay = overlapped != nullptr && (host.flags & FILE_FLAG_OVERLAPPED) != 0;
  // The event is reset as the transfer starts, and signalled when it ends.
  const std::shared_ptr<LocalEvent> event =
      overlapped != nullptr ? FindEvent(overlapped->hEvent) : nullptr;
  if (event != nullptr) event->Reset();

  wire::Writer& request = RequestFrame(read ? wire::kRead : wire::kWrite);
  request.U32(host.number);
  if (read) {
    request.U32(size);
  } else {
    request.Reserve(wire::kHeader + 8 + size).Bytes(buffer, size);
  }
  if (may_stay) request.SetFlags(wire::kOverlapped);
  const Target target{read, buffer, size, overlapped};
  Start start(target, file, may_stay);
  const Outcome outcome = Exchange(request, &start, host.epoch);
  if (outcome != Outcome::kAnswered) return Fail(Unanswered(outcome));
  if (start.pending()) return Fail(ERROR_IO_PENDING);
  if (overlapped != nullptr) {
    overlapped->Internal = start.error();
    overlapped->InternalHigh = start.moved();
    if (event != nullptr) event->Set();
  }
  if (transferred != nullptr) *transferred = start.moved();
  if (start.error() != ERROR_SUCCESS) return Fail(start.error());
  return 1;
}

bool Device(HANDLE file, HostHandle* host) {
  if (FindHandle(HandleKind::kDevice, file, host)) return true;
  return Fail(ERROR_INVALID_HANDLE);
}

// A request with a handle and no answer fields beyond the status.
bool Send(const HostHandle& host, wire::Writer& request, HostAnswer* answer) {
  const Outcome outcome = Exchange(request, answer, host.epoch);
  if (outcome != Outcome::kAnswered) return Fail(Unanswered(outcome));
  if (!answer->ok()) return Fail(answer->error());
  return true;
}

}  // namespace

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  return Transfer(true, file, buffer, size, transferred, overlapped);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* transferred,
               OVERLAPPED* overlapped) {
  return Transfer(false, file, const_cast<void*>(buffer), size, transferred, overlapped);
}

BOOL GetOverlappedResult(HANDLE /*file*/, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Registry& r = Transfers();
  std::unique_lock<std::mutex> lock(r.mu);
  const auto pending = [&r, overlapped] {
    return std::any_of(r.pending.begin(), r.pending.end(),
                       [overlapped](const Pending* p) { return p->overlapped() == overlapped; });
  };
  if (pending()) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    r.ended.wait(lock, [&pending] { return !pending(); });
  }
  // An ended transfer's outcome is in its record.
  const auto error = static_cast<DWORD>(overlapped->Internal);
  const auto moved = static_cast<DWORD>(overlapped->InternalHigh);
  lock.unlock();
  if (transferred != nullptr) *transferred = moved;
  if (error != ERROR_SUCCESS) return Fail(error);
  return 1;
}

BOOL CancelIo(HANDLE file) {
  HostHandle host{};
  if (!Device(file, &host)) return 0;
  std::vector<uint32_t> ids;
  {
    Registry& r = Transfers();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const Pending* p : r.pending) {
      if (p->file() == file && p->thread() == std::this_thread::get_id()) ids.push_back(p->id());
    }
  }
  if (ids.empty()) return 1;
  // The host sends the ends of the transfers before its answer: they have ended when it comes.
  wire::Writer request(0, wire::kCancel);
  request.U32(host.number).U32(static_cast<uint32_t>(ids.size()));
  for (const uint32_t id : ids) request.U32(id);
  HostAnswer answer;
  const Outcome outcome = Exchange(request, &answer, host.epoch);
  // A connection that has ended took its transfers with it.
  if (outcome == Outcome::kStale || outcome == Outcome::kLost) return 1;
  if (outcome != Outcome::kAnswered) return Fail(Unanswered(outcome));
  if (!answer.ok()) return Fail(answer.error());
  return 1;
}

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  HostHandle host{};
  if (!Device(file, &host)) return 0;
  if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  wire::Writer request(0, wire::kGetTimeouts);
  request.U32(host.number);
  HostAnswer answer;
  if (!Send(host, request, &answer)) return 0;
  wire::Reader& f = answer.Fields();
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = f.U32();
  t.ReadTotalTimeoutMultiplier = f.U32();
  t.ReadTotalTimeoutConstant = f.U32();
  t.WriteTotalTimeoutMultiplier = f.U32();
  t.WriteTotalTimeoutConstant = f.U32();
  *timeouts = t;
  return 1;
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  HostHandle host{};
  if (!Device(file, &host)) return 0;
  if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  wire::Writer request(0, wire::kSetTimeouts);
  request.U32(host.number)
      .U32(timeouts->ReadIntervalTimeout)
      .U32(timeouts->ReadTotalTimeoutMultiplier)
      .U32(timeouts->ReadTotalTimeoutConstant)
      .U32(timeouts->WriteTotalTimeoutMultiplier)
      .U32(timeouts->WriteTotalTimeoutConstant);
  HostAnswer answer;
  return Send(host, request, &answer) ? 1 : 0;
}

}  // namespace tmx::posix
