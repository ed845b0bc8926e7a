#include "devhost/device_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "devhost/frame_io.h"
#include "devhost/passed_socket.h"
#include "devhost/peer_access.h"
#include "devhost/reported_devices.h"
#include "devhost/runtime_folder.h"
#include "devhost/system_folder.h"
#include "devhost/wire.h"

namespace tmx::devhost {
namespace {

constexpr DWORD kServiceControlInterrogate = 4;

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether the process at the other end of the connection may be served in the folder `root`
// (peer_access.h); *pid is that process. The first connection refused from each other user is told
// on stderr.
bool PeerAllowed(int fd, const std::string& root, int* pid) {
  ucred peer{};
  bool known = false;
  const bool allowed = StreamPeerAllowed(fd, root, &peer, &known);
  *pid = known ? peer.pid : 0;
  if (allowed) return true;
  static std::mutex mu;
  static std::set<uid_t> told;
  std::lock_guard<std::mutex> lock(mu);
  if (told.insert(known ? peer.uid : static_cast<uid_t>(-1)).second) {
    const std::string who =
        known ? "uid " + std::to_string(peer.uid) + " (process " + std::to_string(peer.pid) + ")"
              : "a process whose user the system does not give";
    std::fprintf(stderr, "device host: refused a connection from %s: only %s are served\n",
                 who.c_str(), AllowedPeers(root).c_str());
  }
  return false;
}

// Tells the client of a connection the host does not take that it is refused (wire::kRefusedId)
// and closes it. Never waits: a client that does not read cannot hold the accept loop.
void Refuse(int fd) {
  wire::Writer refusal(wire::kRefusedId, static_cast<uint16_t>(wire::kBadRequest | wire::kAnswer));
  refusal.U32(0).U32(TULMEX_ERROR_REQ_NOT_ACCEP);
  const std::vector<uint8_t>& frame = refusal.Finish();
  (void)!send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(fd);
}

// The system has no room for another descriptor or connection now.
bool OutOfRoom(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// How long the accept loop waits when the system has no room, so that it does not spin.
constexpr int kPauseMs = 100;

// Answers waiting to go out are sent once they come to this many bytes, so that a batch of
// requests does not pile up their answers.
constexpr size_t kSendAt = size_t{64} * 1024;

const char* StateName(DWORD state) {
  switch (state) {
    case kServiceStopped:
      return "stopped";
    case kServiceStartPending:
      return "pending";
    case kServiceRunning:
      return "running";
    default:
      return "unknown";
  }
}

// One answer frame, written at the end of the connection's output. It starts with ok and error;
// the handlers add the type's fields.
class Answer {
 public:
  Answer(std::vector<uint8_t>& out, uint32_t id, uint16_t type, uint16_t flags = 0)
      : out_(out), start_(out.size()) {
    out_.resize(start_ + wire::kHeader);
    Put32At(start_ + 4, id);
    const uint16_t answer_type = static_cast<uint16_t>(type | wire::kAnswer);
    out_[start_ + 8] = static_cast<uint8_t>(answer_type);
    out_[start_ + 9] = static_cast<uint8_t>(answer_type >> 8);
    out_[start_ + 10] = static_cast<uint8_t>(flags);
    out_[start_ + 11] = static_cast<uint8_t>(flags >> 8);
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  Answer& Done() { return U32(1).U32(0); }
  Answer& Fail(DWORD error) { return U32(0).U32(error); }
  Answer& Status(bool ok, DWORD error) { return ok ? Done() : Fail(error); }
  Answer& U32(uint32_t value) {
    uint8_t* p = Extend(4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  Answer& Bytes(const void* data, size_t size) {
    U32(static_cast<uint32_t>(size));
    if (size > 0) std::memcpy(Extend(size), data, size);
    return *this;
  }
  Answer& Text(const std::string& text) { return Bytes(text.data(), text.size()); }

  // Fields filled in place (see wire::Writer).
  size_t Offset() const { return out_.size(); }
  uint8_t* Extend(size_t size) {
    out_.resize(out_.size() + size);
    return out_.data() + out_.size() - size;
  }
  void Put32At(size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  void Truncate(size_t size) { out_.resize(size); }

  // Takes the frame back out (the request turned out bad).
  void Drop() { out_.resize(start_); }
  // Sets the size field; the frame is complete.
  void Finish() { Put32At(start_, static_cast<uint32_t>(out_.size() - start_ - wire::kSizeField)); }
  size_t Start() const { return start_; }

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
};

// What a connection shares with the threads of the devices that end its transfers: the end
// frames that wait to go out, and whether the connection still takes them. The serve thread is
// the connection's one writer; a device's thread only queues its frame here and wakes it.
class Outbox {
 public:
  // Takes `wake`, an eventfd.
  explicit Outbox(int wake) : wake_(wake) {}
  ~Outbox() {
    if (wake_ >= 0) close(wake_);
  }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Readable while frames wait.
  int wake_fd() const { return wake_; }
  std::mutex& mu() { return mu_; }
  std::condition_variable& ended() { return ended_; }

  // Queues one end frame made by `make` (mu() held), unless the connection has ended. The wake
  // is set exactly while frames wait: both change under mu().
  template <typename Make>
  void Post(Make make) {
    if (closed_) return;
    make(frames_);
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  // Moves the frames that wait to the end of `out`.
  void Drain(std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (frames_.empty()) return;
    uint64_t count = 0;
    (void)!read(wake_, &count, sizeof count);
    out.insert(out.end(), frames_.begin(), frames_.end());
    frames_.clear();
  }
  // The connection has ended: nothing more is sent.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    frames_.clear();
  }

 private:
  const int wake_;
  std::mutex mu_;
  std::condition_variable ended_;  // a transfer of the connection ended
  std::vector<uint8_t> frames_;
  bool closed_ = false;
};

// The bytes of a transfer handed to a device: a base of HostTransfer, so that they exist before
// the Transfer base is given their address.
struct TransferBytes {
  explicit TransferBytes(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  std::vector<uint8_t> bytes;
};

// An overlapped read or write that a device ends on its own time. Until the host has answered
// its request, an end is kept for that answer; after the host answered ERROR_IO_PENDING, the end
// goes out as a frame of its own (kEnded).
class HostTransfer final : private TransferBytes, public Transfer {
 public:
  HostTransfer(std::shared_ptr<Outbox> outbox, uint32_t id, uint16_t type,
               std::vector<uint8_t> bytes)
      : TransferBytes(std::move(bytes)),
        Transfer(type == wire::kRead, TransferBytes::bytes.data(),
                 static_cast<DWORD>(TransferBytes::bytes.size())),
        outbox_(std::move(outbox)),
        id_(id),
        type_(type) {}

  void End(Result result, DWORD transferred) override {
    std::lock_guard<std::mutex> lock(outbox_->mu());
    Finish(result, transferred);
  }

  // Called as the request is answered: false when the transfer has ended already (its outcome
  // is the answer), else it is pending from now on and its end will go out on its own.
  bool Announce() {
    std::lock_guard<std::mutex> lock(outbox_->mu());
    if (state_ == kEnded) return false;
    state_ = kPending;
    return true;
  }
  // The outcome of an ended transfer.
  Result Outcome(DWORD* transferred) {
    std::lock_guard<std::mutex> lock(outbox_->mu());
    *transferred = moved_;
    return result_;
  }
  // Waits until the transfer has ended or `deadline` has passed; true when it has ended.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(outbox_->mu());
    return outbox_->ended().wait_until(lock, deadline, [this] { return state_ == kEnded; });
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(outbox_->mu());
    return state_ == kEnded;
  }
  // Ends the transfer here as aborted, when the device did not end it when told to.
  void Abandon() { End(Result::Fail(TULMEX_ERROR_OPERATION_ABORTED), 0); }

 private:
  enum State { kStarting, kPending, kEnded };

  void Finish(Result result, DWORD transferred) {  // outbox_->mu() held
    if (state_ == kEnded) return;
    const bool announced = state_ == kPending;
    state_ = kEnded;
    result_ = result;
    moved_ = std::min(transferred, size());
    if (announced) {
      outbox_->Post([this](std::vector<uint8_t>& frames) {
        Answer end(frames, id_, type_, wire::kEnded);
        end.Status(result_.ok, result_.ok ? 0 : result_.error);
        if (read()) {
          end.Bytes(data(), moved_);
        } else {
          end.U32(moved_);
        }
        end.Finish();
      });
    }
    outbox_->ended().notify_all();
  }

  const std::shared_ptr<Outbox> outbox_;
  const uint32_t id_;
  const uint16_t type_;
  State state_ = kStarting;
  Result result_ = Result::Done();
  DWORD moved_ = 0;
};

// A transfer that has started and not ended, by the id of the request that started it. One of
// a device that ends it on its own time has its transfer and device; one of a device that never
// ends it (Result::Never()) has neither, and only a cancel or close ends it.
struct PendingTransfer {
  uint32_t id;
  uint16_t type;  // kRead or kWrite
  uint32_t handle;
  std::shared_ptr<HostTransfer> transfer;
  std::shared_ptr<OverlappedDevice> device;
  size_t charged = 0;  // the bytes of its buffer counted against the connection's memory
};

// The handles of one connection: only these may be used on it; and its pending transfers.
struct Owned {
  uint32_t owner;
  std::set<uint32_t> devices, services;
  std::vector<PendingTransfer> pending;
};

// The host's command handler, shared by its connections.
struct CommandTaker {
  const DeviceHost::Commands& take;
  std::mutex& mu;
};

class Requests {
 public:
  Requests(Machine& machine, Owned& owned, std::shared_ptr<Outbox> outbox,
           std::chrono::milliseconds cancel_wait, CommandTaker commands, ConnectionMemory& memory)
      : machine_(machine),
        owned_(owned),
        outbox_(std::move(outbox)),
        cancel_wait_(cancel_wait),
        commands_(commands),
        memory_(memory) {}

  // Whether a request needed more memory than the connection may hold: the connection ends.
  bool OverBound() const { return over_bound_; }

  // Whether a transfer of the connection may still end on a device's thread and so put its end
  // in the outbox. One of a device that never ends it has no transfer to end.
  bool EndsMayCome() const {
    return std::any_of(owned_.pending.begin(), owned_.pending.end(),
                       [](const PendingTransfer& t) { return t.transfer != nullptr; });
  }
  // Forgets the pending transfers whose end has gone to the outbox.
  void ForgetEnded() {
    auto& pending = owned_.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [this](const PendingTransfer& t) {
                                   const bool ended = t.transfer != nullptr && t.transfer->Ended();
                                   if (ended) memory_.Give(t.charged);
                                   return ended;
                                 }),
                  pending.end());
  }
  // The connection has ended: the devices are told to end its transfers, and are given a while
  // to let go of them before the handles close. Their ends are dropped.
  void CancelAll() {
    std::vector<PendingTransfer> ending;
    ending.swap(owned_.pending);
    CancelAndWait(ending);
    Uncharge(ending);
  }

  // Appends the answer to one request to `out`, or a bad-request answer when its body does not
  // read whole; the ends of the transfers that the request ended come before it.
  void Handle(const wire::Header& header, wire::Reader& r, std::vector<uint8_t>& out) {
    header_ = header;
    bad_ = false;
    ended_.clear();
    Answer a(out, header.id, header.type);
    bool known = true;
    switch (header.type) {
      case wire::kHello:
        Hello(r, a);
        break;
      case wire::kOpen:
        Open(r, a);
        break;
      case wire::kClose:
        Close(r, a);
        break;
      case wire::kControl:
        Control(r, a);
        break;
      case wire::kRead:
        Read(r, a);
        break;
      case wire::kWrite:
        Write(r, a);
        break;
      case wire::kCancel:
        Cancel(r, a);
        break;
      case wire::kGetTimeouts:
        GetTimeouts(r, a);
        break;
      case wire::kSetTimeouts:
        SetTimeouts(r, a);
        break;
      case wire::kOpenManager:
        OpenManager(r, a);
        break;
      case wire::kOpenService:
        OpenService(r, a);
        break;
      case wire::kCreateService:
        CreateService(r, a);
        break;
      case wire::kControlService:
        ControlService(r, a);
        break;
      case wire::kStartService:
        StartService(r, a);
        break;
      case wire::kCloseService:
        CloseService(r, a);
        break;
      case wire::kSystemDirectory:
        SystemDirectory(r, a);
        break;
      case wire::kResolve:
        Resolve(r, a);
        break;
      case wire::kDevices:
        Devices(r, a);
        break;
      case wire::kAsk:
        Ask(r, a);
        break;
      case wire::kCommand:
        Command(r, a);
        break;
      default:
        known = false;
    }
    if (known && !bad_) {
      a.Finish();
      if (!ended_.empty())
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(a.Start()), ended_.begin(),
                   ended_.end());
      return;
    }
    a.Drop();
    Answer bad(out, header.id, wire::kBadRequest);
    bad.Fail(known ? TULMEX_ERROR_INVALID_PARAMETER : TULMEX_ERROR_INVALID_FUNCTION);
    bad.Finish();
  }

 private:
  // True when the request's fields were all read and nothing is left over.
  bool Whole(const wire::Reader& r) {
    bad_ = !r.Done();
    return !bad_;
  }
  bool Device(uint32_t handle, Answer& a) {
    if (owned_.devices.count(handle) != 0) return true;
    a.Fail(TULMEX_ERROR_INVALID_HANDLE);
    return false;
  }
  bool ServiceHandle(uint32_t handle, Answer& a) {
    if (owned_.services.count(handle) != 0) return true;
    a.Fail(TULMEX_ERROR_INVALID_HANDLE);
    return false;
  }
  bool Overlapped() const { return (header_.flags & wire::kOverlapped) != 0; }

  // Ends a pending transfer of a device that never ends it, as aborted: its end frame goes
  // before the answer in progress.
  void Abort(const PendingTransfer& t) {
    Answer end(ended_, t.id, t.type, wire::kEnded);
    end.Fail(TULMEX_ERROR_OPERATION_ABORTED);
    if (t.type == wire::kRead) {
      end.Bytes(nullptr, 0);
    } else {
      end.U32(0);
    }
    end.Finish();
  }
  void Uncharge(const std::vector<PendingTransfer>& ended) {
    for (const PendingTransfer& t : ended) memory_.Give(t.charged);
  }
  // Tells the devices to end these transfers and waits for their ends, a while at most: a
  // transfer that has not ended then is ended here.
  void CancelAndWait(const std::vector<PendingTransfer>& ending) const {
    for (const PendingTransfer& t : ending)
      if (t.device != nullptr) t.device->Cancel(t.transfer.get());
    const auto deadline = std::chrono::steady_clock::now() + cancel_wait_;
    for (const PendingTransfer& t : ending)
      if (t.transfer != nullptr && !t.transfer->WaitEnded(deadline)) t.transfer->Abandon();
  }
  // Ends the handle's pending transfers that `which` selects; their ends go before the answer in
  // progress.
  template <typename Which>
  void AbortPending(uint32_t handle, Which which) {
    std::vector<PendingTransfer> ending;
    auto& pending = owned_.pending;
    for (auto t = pending.begin(); t != pending.end();) {
      if (t->handle == handle && which(t->id)) {
        ending.push_back(std::move(*t));
        t = pending.erase(t);
      } else {
        ++t;
      }
    }
    CancelAndWait(ending);
    Uncharge(ending);
    // Their ends are in the outbox now, with those of any other transfer that has ended, whose
    // end the client may be waiting for as well.
    outbox_->Drain(ended_);
    for (const PendingTransfer& t : ending)
      if (t.transfer == nullptr) Abort(t);
  }

  void Hello(wire::Reader& r, Answer& a) {
    (void)r.U32();  // the client's version: this host answers with its own whatever it is
    (void)r.U32();  // the client's process id, for diagnostics
    if (Whole(r)) a.Done().U32(wire::kVersion);
  }

  void Open(wire::Reader& r, Answer& a) {
    OpenRequest request;
    bool null_path = false;
    request.path = r.Text(&null_path);
    request.access = r.U32();
    request.share = r.U32();
    request.disposition = r.U32();
    request.flags = r.U32();
    request.owner = owned_.owner;
    if (!Whole(r)) return;
    if (null_path) {
      a.Fail(TULMEX_ERROR_INVALID_PARAMETER).U32(0);
      return;
    }
    DWORD error = 0;
    const uint32_t handle = machine_.Open(request, &error);
    if (handle != 0) owned_.devices.insert(handle);
    a.Status(handle != 0, error).U32(handle);
  }

  void Close(wire::Reader& r, Answer& a) {
    const uint32_t handle = r.U32();
    if (!Whole(r) || !Device(handle, a)) return;
    AbortPending(handle, [](uint32_t) { return true; });
    DWORD error = 0;
    const bool ok = machine_.Close(handle, &error);
    owned_.devices.erase(handle);
    a.Status(ok, error);
  }

  void Control(wire::Reader& r, Answer& a) {
    const uint32_t handle = r.U32();
    const uint32_t code = r.U32();
    const uint8_t* in = nullptr;
    uint32_t in_size = 0;
    r.Bytes(&in, &in_size);
    const uint32_t out_size = r.U32();
    if (!Whole(r) || !Device(handle, a)) return;
    if (out_size > wire::kMaxTransfer) {
      a.Fail(TULMEX_ERROR_INVALID_PARAMETER).U32(0).Bytes(nullptr, 0);
      return;
    }
    std::vector<uint8_t> out(out_size);
    DWORD returned = 0;
    const Result result =
        machine_.Control(handle, code, in_size > 0 ? in : nullptr, in_size,
                         out_size > 0 ? out.data() : nullptr, out_size, &returned);
    if (returned > out_size) returned = out_size;
    a.Status(result.ok, result.error).U32(returned).Bytes(out.data(), returned);
  }

  // A transfer that the device left pending: remembered when the request allows it, else failed.
  bool KeepPending(uint32_t handle, Answer& a) {
    if (!Overlapped()) return false;
    owned_.pending.push_back({header_.id, header_.type, handle, nullptr, nullptr});
    a.Fail(TULMEX_ERROR_IO_PENDING);
    return true;
  }

  // An overlapped transfer on a device that ends it on its own time: answered with its outcome
  // when it ended before the answer, else ERROR_IO_PENDING, and its end goes out later. False
  // when the handle's device is not one such.
  bool StartOverlapped(uint32_t handle, const uint8_t* data, uint32_t size, Answer& a) {
    const bool read = header_.type == wire::kRead;
    // The buffer is the device's until the transfer ends, so it counts as the connection's.
    if (!memory_.Take(size)) {
      over_bound_ = true;
      a.Fail(TULMEX_ERROR_NOT_ENOUGH_MEMORY);
      return true;
    }
    std::vector<uint8_t> bytes =
        read ? std::vector<uint8_t>(size) : std::vector<uint8_t>(data, data + size);
    auto transfer =
        std::make_shared<HostTransfer>(outbox_, header_.id, header_.type, std::move(bytes));
    Result result = Result::Done();
    std::shared_ptr<OverlappedDevice> device;
    if (!machine_.Start(handle, transfer, &result, &device)) {
      memory_.Give(size);
      return false;
    }
    DWORD moved = 0;
    if (device != nullptr) {
      if (transfer->Announce()) {
        owned_.pending.push_back({header_.id, header_.type, handle, transfer, device, size});
        a.Fail(TULMEX_ERROR_IO_PENDING);
        return true;
      }
      result = transfer->Outcome(&moved);
    }
    memory_.Give(size);
    a.Status(result.ok, result.ok ? 0 : result.error);
    if (read) {
      a.Bytes(transfer->data(), moved);
    } else {
      a.U32(moved);
    }
    return true;
  }

  void Read(wire::Reader& r, Answer& a) {
    const uint32_t handle = r.U32();
    const uint32_t size = r.U32();
    if (!Whole(r) || !Device(handle, a)) return;
    if (size > wire::kMaxTransfer) {
      a.Fail(TULMEX_ERROR_INVALID_PARAMETER).Bytes(nullptr, 0);
      return;
    }
    if (Overlapped() && StartOverlapped(handle, nullptr, size, a)) return;
    // The device reads straight into the answer; status and length are filled in after.
    const size_t status_at = a.Offset();
    a.U32(0).U32(0).U32(0);
    uint8_t* data = a.Extend(size);
    DWORD transferred = 0;
    Result result = machine_.Read(handle, data, size, &transferred);
    if (result.Pending()) {
      a.Truncate(status_at);
      if (KeepPending(handle, a)) return;
      a.U32(0).U32(0).U32(0);
      result = Result::Fail(TULMEX_ERROR_GEN_FAILURE);
      transferred = 0;
    }
    if (transferred > size) transferred = size;
    a.Put32At(status_at, result.ok ? 1 : 0);
    a.Put32At(status_at + 4, result.ok ? 0 : result.error);
    a.Put32At(status_at + 8, transferred);
    a.Truncate(status_at + 12 + transferred);
  }

  void Write(wire::Reader& r, Answer& a) {
    const uint32_t handle = r.U32();
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    r.Bytes(&data, &size);
    if (!Whole(r) || !Device(handle, a)) return;
    if (Overlapped() && StartOverlapped(handle, data, size, a)) return;
    DWORD transferred = 0;
    Result result = machine_.Write(handle, data, size, &transferred);
    if (result.Pending()) {
      if (KeepPending(handle, a)) return;
      result = Result::Fail(TULMEX_ERROR_GEN_FAILURE);
      transferred = 0;
    }
    if (transferred > size) transferred = size;
    a.Status(result.ok, result.error).U32(transferred);
  }

  void Cancel(wire::Reader& r, Answer& a) {
    const uint32_t handle = r.U32();
    const uint32_t count = r.U32();
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < count && r.ok(); ++i) ids.push_back(r.U32());
    if (!Whole(r) || !Device(handle, a)) return;
    AbortPending(
        handle, [&ids](uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
    a.Done();
  }

  void GetTimeouts(wire::Reader& r, Answer& a) {
    const uint32_t handle = r.U32();
    if (!Whole(r) || !Device(handle, a)) return;
    DWORD t[5] = {};
    const Result result = machine_.GetTimeouts(handle, t);
    a.Status(result.ok, result.error);
    for (const DWORD value : t) a.U32(result.ok ? value : 0);
  }

  void SetTimeouts(wire::Reader& r, Answer& a) {
    const uint32_t handle = r.U32();
    DWORD t[5];
    for (DWORD& value : t) value = r.U32();
    if (!Whole(r) || !Device(handle, a)) return;
    const Result result = machine_.SetTimeouts(handle, t);
    a.Status(result.ok, result.error);
  }

  // The manager's machine and database names are not looked at: there is one local manager.
  void OpenManager(wire::Reader& r, Answer& a) {
    (void)r.Text();
    (void)r.Text();
    const uint32_t access = r.U32();
    if (!Whole(r)) return;
    DWORD error = 0;
    const uint32_t handle = machine_.Services().OpenManager(access, &error);
    if (handle != 0) owned_.services.insert(handle);
    a.Status(handle != 0, error).U32(handle);
  }

  void OpenService(wire::Reader& r, Answer& a) {
    const uint32_t manager = r.U32();
    const std::string name = r.Text();
    const uint32_t access = r.U32();
    if (!Whole(r) || !ServiceHandle(manager, a)) return;
    DWORD error = 0;
    const uint32_t handle = machine_.Services().OpenService(manager, name, access, &error);
    if (handle != 0) owned_.services.insert(handle);
    a.Status(handle != 0, error).U32(handle);
  }

  void CreateService(wire::Reader& r, Answer& a) {
    const uint32_t manager = r.U32();
    Service service;
    service.name = r.Text();
    service.display_name = r.Text();
    const uint32_t access = r.U32();
    service.type = r.U32();
    service.start_type = r.U32();
    service.error_control = r.U32();
    bool null_path = false;
    service.path = r.Text(&null_path);
    for (int i = 0; i < 4; ++i) (void)r.Text();  // group, dependencies, account, password
    if (!Whole(r) || !ServiceHandle(manager, a)) return;
    if (service.name.empty() || null_path || service.path.empty()) {
      a.Fail(TULMEX_ERROR_INVALID_PARAMETER).U32(0).U32(0);
      return;
    }
    DWORD error = 0;
    const uint32_t handle = machine_.Services().CreateService(manager, service, access, &error);
    if (handle != 0) owned_.services.insert(handle);
    a.Status(handle != 0, error).U32(handle).U32(0);
  }

  void ControlService(wire::Reader& r, Answer& a) {
    const uint32_t service = r.U32();
    const uint32_t control = r.U32();
    if (!Whole(r) || !ServiceHandle(service, a)) return;
    if (control != kServiceControlInterrogate) {
      a.Fail(TULMEX_ERROR_INVALID_SERVICE_CONTROL).U32(0);
      return;
    }
    DWORD state = 0, error = 0;
    const bool ok = machine_.Services().Interrogate(service, &state, &error);
    a.Status(ok, error).U32(state);
  }

  void StartService(wire::Reader& r, Answer& a) {
    const uint32_t service = r.U32();
    const uint32_t count = r.U32();
    for (uint32_t i = 0; i < count && r.ok(); ++i) (void)r.Text();  // drivers take no arguments
    if (!Whole(r) || !ServiceHandle(service, a)) return;
    DWORD error = 0;
    const bool ok = machine_.Services().Start(service, &error);
    a.Status(ok, error);
  }

  void CloseService(wire::Reader& r, Answer& a) {
    const uint32_t handle = r.U32();
    if (!Whole(r) || !ServiceHandle(handle, a)) return;
    DWORD error = 0;
    const bool ok = machine_.Services().Close(handle, &error);
    owned_.services.erase(handle);
    a.Status(ok, error);
  }

  void SystemDirectory(wire::Reader& r, Answer& a) {
    if (Whole(r)) a.Done().Text(machine_.SystemDirectory());
  }

  void Resolve(wire::Reader& r, Answer& a) {
    const uint32_t vendor_id = r.U32();
    const uint32_t product_id = r.U32();
    const std::string match = r.Text();
    if (!Whole(r)) return;
    const std::string path = machine_.Resolve(static_cast<uint16_t>(vendor_id),
                                              static_cast<uint16_t>(product_id), match);
    if (path.empty()) {
      a.Fail(TULMEX_ERROR_FILE_NOT_FOUND).Text("");
    } else {
      a.Done().Text(path);
    }
  }

  void Devices(wire::Reader& r, Answer& a) {
    if (!Whole(r)) return;
    const std::vector<ListedDevice> devices = machine_.ListDevices();
    a.Done().U32(static_cast<uint32_t>(devices.size()));
    for (const ListedDevice& d : devices) {
      a.U32(static_cast<uint32_t>(d.transport)).U32(d.vendor_id).U32(d.product_id).Text(d.path);
      a.Bytes(d.device_id.data(), d.device_id.size());
    }
  }

  void Ask(wire::Reader& r, Answer& a) {
    const std::string question = r.Text();
    if (!Whole(r)) return;
    if (question == "owner") {
      Report(kContentionDevice, a);
    } else if (question.rfind("service ", 0) == 0) {
      Service service;
      if (!machine_.Services().Find(question.substr(8), &service)) {
        a.Done().Text("missing");
      } else {
        a.Done().Text(std::string(StateName(service.state)) + " " + service.path);
      }
    } else if (question == "handles") {
      a.Done().Text(std::to_string(machine_.OpenHandles()));
    } else if (question == "held") {
      a.Done().Text(std::to_string(machine_.HeldRequests()));
    } else if (question == "witness") {
      Report(kWitnessDevice, a);
    } else {
      a.Fail(TULMEX_ERROR_INVALID_PARAMETER).Text("");
    }
  }

  // The report of the device at `path`; ERROR_FILE_NOT_FOUND when no device there gives one.
  void Report(const char* path, Answer& a) {
    auto* device = dynamic_cast<const ReportingDevice*>(machine_.Device(path).get());
    if (device == nullptr) {
      a.Fail(TULMEX_ERROR_FILE_NOT_FOUND).Text("");
    } else {
      a.Done().Text(device->Report());
    }
  }

  void Command(wire::Reader& r, Answer& a) {
    const uint32_t count = r.U32();
    std::vector<std::string> commands;
    for (uint32_t i = 0; i < count && r.ok(); ++i) commands.push_back(r.Text());
    if (!Whole(r)) return;
    if (!commands_.take) {
      a.Fail(TULMEX_ERROR_INVALID_FUNCTION).Text("this host takes no commands");
      return;
    }
    std::string error;
    std::lock_guard<std::mutex> lock(commands_.mu);
    if (commands_.take(commands, &error)) {
      a.Done().Text("");
    } else {
      a.Fail(TULMEX_ERROR_INVALID_PARAMETER).Text(error);
    }
  }

  Machine& machine_;
  Owned& owned_;
  const std::shared_ptr<Outbox> outbox_;
  const std::chrono::milliseconds cancel_wait_;
  CommandTaker commands_;
  ConnectionMemory& memory_;
  bool over_bound_ = false;
  wire::Header header_{};
  bool bad_ = false;
  std::vector<uint8_t> ended_;  // end frames of transfers ended by the request in progress
};

}  // namespace

struct DeviceHost::Connection {
  int fd = -1;
  int wake = -1;  // the outbox's eventfd, given to it as the connection is served
  uint32_t owner = 0;
  int pid = 0;  // the client process, for notes
  std::thread thread;
  std::atomic<bool> finished{false};
};

DeviceHost::DeviceHost(Machine& machine, std::string root)
    : machine_(machine), root_(std::move(root)), path_(root_ + "/" + wire::kSocketName) {}

DeviceHost::~DeviceHost() { Stop(); }

bool DeviceHost::Start(std::string* error) {
  if (listen_fd_ >= 0) {
    *error = "already serving";
    return false;
  }
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = path_ + ": path too long for a socket";
    return false;
  }
  if (!CheckRuntimeFolder(root_, error)) return false;
  const int fd = passed_fd_ >= 0 ? PassedSocket(error) : BindSocket(error);
  if (fd < 0) return false;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    *error = path_ + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  reaped_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reaped_ < 0 || reserve_ < 0) {
    *error = std::string("the host's own descriptors: ") + std::strerror(errno);
    for (int* own : {&reaped_, &reserve_, &wake_[0], &wake_[1]}) {
      if (*own >= 0) close(*own);
      *own = -1;
    }
    close(fd);
    if (passed_fd_ < 0) unlink(path_.c_str());
    return false;
  }
  struct stat st {};
  if (passed_fd_ < 0 && stat(path_.c_str(), &st) == 0) socket_inode_ = st.st_ino;
  memory_ = std::make_unique<HostMemory>(limits_.total_bytes);
  listen_fd_ = fd;
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

int DeviceHost::BindSocket(std::string* error) {
  const sockaddr_un address = Address(path_);
  const auto* any = reinterpret_cast<const sockaddr*>(&address);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // A socket file that still answers belongs to a running host; one that does not is left over.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers = probe >= 0 && connect(probe, any, sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (answers) {
      close(fd);
      *error = path_ + ": another device host serves this folder";
      return -1;
    }
    unlink(path_.c_str());
  }
  // Non-blocking, so that the accept loop can take every connection that waits and stop when
  // none does (the connections' own sockets block as usual).
  (void)fcntl(fd, F_SETFL, O_NONBLOCK);
  // The socket is this user's alone, or the system group's, whatever the umask (bind makes it with
  // the umask's mode); the connections are checked one by one as well (AcceptLoop).
  if (bind(fd, any, sizeof address) != 0 || chmod(path_.c_str(), RuntimeFileMode(root_)) != 0 ||
      listen(fd, 64) != 0) {
    *error = path_ + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int DeviceHost::PassedSocket(std::string* error) {
  // The service manager made the socket and keeps it between hosts: connections that come while
  // no host runs wait in its backlog, and the manager starts a host for them.
  if (!CheckPassedSocket(passed_fd_, path_, error)) return -1;
  (void)fcntl(passed_fd_, F_SETFL, O_NONBLOCK);
  return passed_fd_;
}

void DeviceHost::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  acceptor_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) shutdown(c->fd, SHUT_RDWR);
  machine_.ReleaseHolds();
  for (auto& c : connections) {
    c->thread.join();
    close(c->fd);
  }
  // The socket file is removed only when it is still the one this host made.
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && st.st_ino == socket_inode_) unlink(path_.c_str());
  close(listen_fd_);
  for (const int own : {wake_[0], wake_[1], reaped_, reserve_})
    if (own >= 0) close(own);
  listen_fd_ = wake_[0] = wake_[1] = reaped_ = reserve_ = -1;
}

size_t DeviceHost::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t live = 0;
  for (const auto& c : connections_) live += c->finished ? 0 : 1;
  return live;
}

void DeviceHost::ReapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto c = connections_.begin(); c != connections_.end();) {
      if ((*c)->finished) {
        done.push_back(std::move(*c));
        c = connections_.erase(c);
      } else {
        ++c;
      }
    }
  }
  for (auto& c : done) {
    c->thread.join();
    close(c->fd);
  }
}

void DeviceHost::AcceptLoop() {
  pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {reaped_, POLLIN, 0}};
  const int timeout = idle_.count() > 0 ? static_cast<int>(idle_.count()) : -1;
  while (!stopping_) {
    const int ready = poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Idle: nothing came for the whole time. What connects from now on waits in the backlog
    // unaccepted, for the host started next.
    if (ready == 0) {
      if (Connections() == 0 && !in_use_()) {
        left_();
        break;
      }
      continue;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      uint64_t count = 0;
      (void)!read(reaped_, &count, sizeof count);
      ReapFinished();
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      AtLimit(errno);
      continue;
    }
    int pid = 0;
    if (!PeerAllowed(fd, root_, &pid)) {
      close(fd);  // unanswered: a process of another user gets nothing from this host
      continue;
    }
    Admit(fd, pid);
  }
}

void DeviceHost::RefuseWithReserve() {
  if (reserve_ >= 0) {
    close(reserve_);
    // Every connection that waits now (the backlog), each in the one descriptor made free.
    for (int fd; (fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      int pid = 0;
      if (PeerAllowed(fd, root_, &pid)) {
        Refuse(fd);
      } else {
        close(fd);
      }
    }
  }
  reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void DeviceHost::AtLimit(int error) {
  if (error == EMFILE || error == ENFILE) RefuseWithReserve();
  if (!OutOfRoom(error)) return;
  pollfd stop{wake_[0], POLLIN, 0};
  (void)poll(&stop, 1, kPauseMs);
}

void DeviceHost::Admit(int fd, int pid) {
  if (Connections() >= limits_.connections) {
    Refuse(fd);
    return;
  }
  // Made here with the socket, so that every descriptor of the connections is made on this
  // thread, in order with the next accept that may take its number once it is closed.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int why = errno;
    Refuse(fd);
    AtLimit(why);
    return;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connection->wake = wake;
  connection->pid = pid;
  Connection* c = connection.get();
  std::lock_guard<std::mutex> lock(mu_);
  c->owner = next_owner_++;
  try {
    c->thread = std::thread([this, c] { Serve(c); });
  } catch (const std::system_error&) {
    // No thread to serve it (the system's thread or memory limit): refused like one over the
    // count, and the host goes on.
    close(wake);
    Refuse(fd);
    return;
  }
  connections_.push_back(std::move(connection));
}

void DeviceHost::Serve(Connection* connection) {
  int pid = 0;
  if (watch_) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(connection->fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) pid = peer.pid;
    watch_({true, connection->owner, pid});
  }
  Owned owned{connection->owner, {}, {}, {}};
  auto outbox = std::make_shared<Outbox>(connection->wake);
  ConnectionMemory memory(*memory_, limits_.connection_bytes);
  Requests requests(machine_, owned, outbox, cancel_wait_, CommandTaker{commands_, commands_mu_},
                    memory);
  // Requests are read ahead: every whole frame that has come is answered, and the answers go out
  // together before the next wait for input, with the ends of the transfers that ended since.
  // The reader begins small and grows with what comes; its first buffer takes a request that
  // carries a 4096-byte piece (a USB transfer's) whole, in one read.
  constexpr size_t kFirstBuffer = 8192;
  wire::FrameReader in(connection->fd, {}, kFirstBuffer, &memory);
  std::vector<uint8_t> out;
  bool open = true;
  pollfd fds[2] = {{connection->fd, POLLIN, 0}, {outbox->wake_fd(), POLLIN, 0}};
  while (open && !stopping_) {
    out.clear();
    if (requests.EndsMayCome()) {
      // A device's thread may wake the outbox: wait for it and the client alike.
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0 && in.ReadSome() != wire::Io::kDone) break;
    } else if (in.ReadSome() != wire::Io::kDone) {
      // Only the client can give the connection work: the read itself waits, a call less for
      // each request. A host that stops shuts the socket down, which ends the read.
      break;
    }
    for (wire::FrameView frame; open;) {
      const wire::Io taken = in.Take(&frame);
      // A size that cannot be a frame leaves nothing to resynchronise on: the connection ends.
      if (taken == wire::Io::kBadSize) open = false;
      if (taken != wire::Io::kDone) break;
      wire::Reader body = frame.Body();
      requests.Handle(frame.header(), body, out);
      if (requests.OverBound()) open = false;
      if (open && out.size() >= kSendAt) {
        open = wire::SendAll(connection->fd, out);
        out.clear();
      }
    }
    // A connection that ends here still gets the answers of the whole frames before its end.
    if (!open) {
      if (!out.empty()) (void)wire::SendAll(connection->fd, out);
      break;
    }
    in.Release();  // an idle connection holds no more than its first buffer
    // Forgotten before the drain: a transfer that ends in between stays pending, so the next
    // wait watches the outbox that holds its end.
    requests.ForgetEnded();
    outbox->Drain(out);
    if (!out.empty() && !wire::SendAll(connection->fd, out)) break;
    // A large answer's room is not kept for an idle connection.
    if (out.capacity() > kSendAt) std::vector<uint8_t>().swap(out);
  }
  if (memory.Refusal() != nullptr) {
    std::fprintf(stderr,
                 "device host: closed the connection of process %d: it would hold more than %zu "
                 "bytes of the host's memory, %s\n",
                 connection->pid, memory.RefusedBound(), memory.Refusal());
  }
  // The process ended (or the host stops): nothing more is sent, its transfers end and nothing
  // it opened stays open.
  outbox->Close();
  requests.CancelAll();
  machine_.CloseAllOf(owned.owner);
  for (const uint32_t handle : owned.services) {
    DWORD error = 0;
    machine_.Services().Close(handle, &error);
  }
  shutdown(connection->fd, SHUT_RDWR);
  if (watch_) watch_({false, connection->owner, pid});
  connection->finished = true;
  // The accept loop closes the connection and joins this thread at once, not at the next accept.
  const uint64_t one = 1;
  (void)!write(reaped_, &one, sizeof one);
}

namespace {

// One request to the host serving `root` on a connection of its own, and the fields of its
// answer after ok and error. False with *error when no host answers or the answer is broken.
bool Exchange(const std::string& root, wire::Writer& request, std::vector<uint8_t>* frame,
              std::string* error) {
  const std::string path = root + "/" + wire::kSocketName;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = path + ": path too long for a socket";
    return false;
  }
  const sockaddr_un address = Address(path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  const bool ok = wire::SendFrame(fd, request) && wire::ReceiveFrame(fd, frame) == wire::Io::kDone;
  close(fd);
  if (!ok) *error = path + ": the host gave no answer";
  return ok;
}

}  // namespace

bool AskDeviceHost(const std::string& root, const std::string& question, std::string* answer,
                   std::string* error, uint32_t* code) {
  if (code != nullptr) *code = 0;
  wire::Writer request(1, wire::kAsk);
  request.Text(question);
  std::vector<uint8_t> frame;
  if (!Exchange(root, request, &frame, error)) return false;
  wire::Reader r(frame.data() + wire::kHeaderRest, frame.size() - wire::kHeaderRest);
  const uint32_t done = r.U32();
  const uint32_t failure = r.U32();
  *answer = r.Text();
  if (code != nullptr) *code = failure;
  if (wire::ParseHeader(frame.data()).type != (wire::kAsk | wire::kAnswer) || !r.Done() ||
      done != 1) {
    *error = "the host cannot answer \"" + question + "\" (error " + std::to_string(failure) + ")";
    return false;
  }
  return true;
}

bool ListHostDevices(const std::string& root, std::vector<ListedDevice>* devices,
                     std::string* error, uint32_t* code) {
  if (code != nullptr) *code = 0;
  wire::Writer request(1, wire::kDevices);
  std::vector<uint8_t> frame;
  if (!Exchange(root, request, &frame, error)) return false;
  wire::Reader r(frame.data() + wire::kHeaderRest, frame.size() - wire::kHeaderRest);
  const uint32_t done = r.U32();
  const uint32_t failure = r.U32();
  if (code != nullptr) *code = failure;
  if (wire::ParseHeader(frame.data()).type != (wire::kDevices | wire::kAnswer) || done != 1) {
    *error = "the host cannot list its devices";
    return false;
  }
  const uint32_t count = r.U32();
  devices->clear();
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    ListedDevice d;
    d.transport = static_cast<Transport>(r.U32());
    d.vendor_id = static_cast<uint16_t>(r.U32());
    d.product_id = static_cast<uint16_t>(r.U32());
    d.path = r.Text();
    d.device_id = r.Text();
    devices->push_back(std::move(d));
  }
  if (!r.Done()) {
    *error = "the host's list of devices is broken";
    return false;
  }
  return true;
}

bool CommandDeviceHost(const std::string& root, const std::vector<std::string>& commands,
                       std::string* error) {
  wire::Writer request(1, wire::kCommand);
  request.U32(static_cast<uint32_t>(commands.size()));
  for (const std::string& command : commands) request.Text(command);
  std::vector<uint8_t> frame;
  if (!Exchange(root, request, &frame, error)) return false;
  wire::Reader r(frame.data() + wire::kHeaderRest, frame.size() - wire::kHeaderRest);
  const uint32_t done = r.U32();
  const uint32_t code = r.U32();
  const std::string why = r.Text();
  if (wire::ParseHeader(frame.data()).type != (wire::kCommand | wire::kAnswer) || !r.Done()) {
    *error = "the host does not take commands (error " + std::to_string(code) + ")";
    return false;
  }
  if (done != 1) {
    *error =
        why.empty() ? "the host refused the commands (error " + std::to_string(code) + ")" : why;
    return false;
  }
  return true;
}

bool ResolveOnDeviceHost(const std::string& root, uint32_t vendor_id, uint32_t product_id,
                         const std::string& match, std::string* path, std::string* error) {
  wire::Writer request(1, wire::kResolve);
  request.U32(vendor_id).U32(product_id).Text(match);
  std::vector<uint8_t> frame;
  if (!Exchange(root, request, &frame, error)) return false;
  wire::Reader r(frame.data() + wire::kHeaderRest, frame.size() - wire::kHeaderRest);
  const uint32_t done = r.U32();
  const uint32_t code = r.U32();
  *path = r.Text();
  if (wire::ParseHeader(frame.data()).type != (wire::kResolve | wire::kAnswer) || done != 1 ||
      path->empty()) {
    *error = "no such device (error " + std::to_string(code) + ")";
    return false;
  }
  return true;
}

}  // namespace tmx::devhost
