#include "hw/parport_port.h"

#include <fcntl.h>
#include <ieee1284.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "hw/device_id.h"
#include "hw/parport_device_id.h"

namespace tmx::hw {
namespace {

// What a failed open or claim means to a client, from the system's error.
DWORD ErrorOfErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return TULMEX_ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return TULMEX_ERROR_FILE_NOT_FOUND;
    case EBUSY:
      return TULMEX_ERROR_SHARING_VIOLATION;
    default:
      return TULMEX_ERROR_GEN_FAILURE;
  }
}

// libieee1284 does not keep the system's error of a failed open: the same open of the node says
// what it was.
int ErrnoOfOpen(const std::string& node) {
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  // The node opened this time, so there is no cause to name: ErrorOfErrno turns 0 into the general
  // failure.
  return 0;
}

int ModeOf(PortMode mode) { return mode == PortMode::kEcp ? M1284_ECP : M1284_NIBBLE; }

}  // namespace

std::shared_ptr<ParallelPort> ParallelPort::Find(const std::string& node, std::string* error) {
  auto* list = new parport_list{};
  const int found = ieee1284_find_ports(list, 0);
  if (found != E1284_OK) {
    delete list;
    *error = "libieee1284 cannot list the parallel ports (error " + std::to_string(found) + ")";
    return nullptr;
  }
  // The chosen port belongs to the list, so a match hands the whole list to the new ParallelPort,
  // which frees it. Without a match it is freed below.
  for (int i = 0; i < list->portc; ++i) {
    parport* port = list->portv[i];
    // The node may be given as the library's port name or as the device file, which can be null.
    const bool named = node == port->name;
    if (named || (port->filename != nullptr && node == port->filename))
      return std::shared_ptr<ParallelPort>(new ParallelPort(list, port, node));
  }
  *error =
      "the system has no parallel port " + node + " (" + std::to_string(list->portc) + " found)";
  ieee1284_free_ports(list);
  delete list;
  return nullptr;
}

ParallelPort::ParallelPort(parport_list* list, parport* port, std::string node)
    : list_(list),
      port_(port),
      node_(port->filename != nullptr ? port->filename : std::move(node)) {}

ParallelPort::~ParallelPort() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A claim still held must end before the list that owns the port is freed. The worker holds a
    // shared pointer, so this cannot run in the middle of its claim.
    if (state_ == State::kClaimed) EndSession();
  }
  ieee1284_free_ports(list_);
  delete list_;
}

bool ParallelPort::Present() const {
  struct stat st {};
  // The port counts as gone once its node no longer exists.
  return stat(node_.c_str(), &st) == 0;
}

void ParallelPort::TellGone(bool gone) {
  // Call this without mu_: the callback may lead to handles being closed, and Release locks it.
  if (gone && on_gone_) on_gone_();
}

Result ParallelPort::Acquire(uint32_t wait_ms, uint64_t* session) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!Present()) return Result::Fail(TULMEX_ERROR_FILE_NOT_FOUND);
  if (state_ == State::kIdle) {
    state_ = State::kClaiming;
    // The worker keeps the port alive: its claim may come after the host has let go of it.
    std::thread([self = shared_from_this()] { self->ClaimOnWorker(); }).detach();
  }
  ++waiters_;
  const bool ended = claim_ended_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                           [this] { return state_ != State::kClaiming; });
  --waiters_;
  if (!ended) return Result::Fail(TULMEX_ERROR_SHARING_VIOLATION);
  if (state_ == State::kIdle) return Result::Fail(claim_error_);
  ++holders_;
  *session = session_;
  return Result::Done();
}

void ParallelPort::ClaimOnWorker() {
  int capabilities = 0;
  int code = ieee1284_open(port_, 0, &capabilities);
  int error = code == E1284_OK ? 0 : ErrnoOfOpen(node_);
  if (code == E1284_OK) {
    code = ieee1284_claim(port_);
    error = errno;
    if (code != E1284_OK) ieee1284_close(port_);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (code != E1284_OK) {
    state_ = State::kIdle;
    claim_error_ = Present() ? ErrorOfErrno(error) : TULMEX_ERROR_FILE_NOT_FOUND;
  } else {
    state_ = State::kClaimed;
    capabilities_ = capabilities;
    negotiated_ = M1284_COMPAT;
    reverse_ = false;
    timeout_ms_ = -1;
    ++session_;
    // Nobody waits for it any more: given back at once.
    if (waiters_ == 0 && holders_ == 0) EndSession();
  }
  claim_ended_.notify_all();
}

void ParallelPort::Release(uint64_t session) {
  std::lock_guard<std::mutex> lock(mu_);
  // A late release must not lower the count of a newer claim. Session 3 becomes 4 when the port
  // goes and 5 at the next claim, so Release(3) then does nothing.
  if (state_ != State::kClaimed || session != session_ || holders_ == 0) return;
  if (--holders_ == 0 && waiters_ == 0) EndSession();
}

void ParallelPort::EndSession() {
  // Needs mu_ held. The device is brought back to compatibility mode while the port is still
  // claimed, and the claim is released before the port is closed.
  ToCompat();
  ieee1284_release(port_);
  ieee1284_close(port_);
  state_ = State::kIdle;
  holders_ = 0;
}

void ParallelPort::ToCompat() {
  if (negotiated_ != M1284_COMPAT) ieee1284_terminate(port_);
  negotiated_ = M1284_COMPAT;
  reverse_ = false;
}

Result ParallelPort::Usable(uint64_t session, bool* gone) {
  if (state_ != State::kClaimed || session != session_)
    return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
  if (Present()) return Result::Done();
  return Failed(TULMEX_ERROR_DEVICE_NOT_CONNECTED, gone);
}

Result ParallelPort::Failed(DWORD error, bool* gone) {
  if (Present()) return Result::Fail(error);
  // The claim is on a port that is no more: a new open starts afresh once it is back.
  EndSession();
  ++session_;
  *gone = true;
  return Result::Fail(TULMEX_ERROR_DEVICE_NOT_CONNECTED);
}

Result ParallelPort::Enter(PortMode mode, bool* gone) {
  const int wanted = ModeOf(mode);
  if (negotiated_ == wanted) return Result::Done();
  ToCompat();
  if (ieee1284_negotiate(port_, wanted) != E1284_OK) {
    // A refusal leaves the device in compatibility mode.
    ieee1284_terminate(port_);
    return Failed(TULMEX_ERROR_GEN_FAILURE, gone);
  }
  negotiated_ = wanted;
  return Result::Done();
}

void ParallelPort::SetTimeout(uint32_t timeout_ms) {
  if (timeout_ms_ == timeout_ms) return;
  // 2500 ms becomes 2 seconds and 500000 microseconds.
  timeval t{static_cast<time_t>(timeout_ms / 1000),
            static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
  ieee1284_set_timeout(port_, &t);
  timeout_ms_ = timeout_ms;
}

// Runs `work` on the claim `session` under the port's lock, once the claim is found usable; a
// port found gone on the way is told after the lock.
template <typename Work>
Result ParallelPort::OnClaim(uint64_t session, Work work) {
  bool gone = false;
  Result result = Result::Done();
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = Usable(session, &gone);
    if (result.ok) result = work(&gone);
  }
  TellGone(gone);
  return result;
}

Result ParallelPort::Turn(bool reverse, bool* gone) {
  if (reverse_ == reverse) return Result::Done();
  const int code = reverse ? ieee1284_ecp_fwd_to_rev(port_) : ieee1284_ecp_rev_to_fwd(port_);
  if (code != E1284_OK) return Failed(TULMEX_ERROR_GEN_FAILURE, gone);
  reverse_ = reverse;
  return Result::Done();
}

Result ParallelPort::DeviceId(uint64_t session, uint32_t timeout_ms, std::string* text) {
  text->clear();
  return OnClaim(session, [&](bool* gone) {
    SetTimeout(timeout_ms);
    ToCompat();
    if (ieee1284_negotiate(port_, M1284_NIBBLE | M1284_FLAG_DEVICEID) != E1284_OK) {
      ieee1284_terminate(port_);
      return Failed(TULMEX_ERROR_GEN_FAILURE, gone);
    }
    negotiated_ = M1284_NIBBLE | M1284_FLAG_DEVICEID;
    char reply[kMaxDeviceIdReply];
    size_t got = 0;
    // The length field first; the rest only as far as it announces, within the buffer.
    size_t length = 2;
    while (got < length) {
      const ssize_t n = ieee1284_nibble_read(port_, 0, reply + got, length - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (length == 2 && got >= 2) {
        length = ParallelIdLength(static_cast<uint8_t>(reply[0]), static_cast<uint8_t>(reply[1]));
        if (length == 0) break;
      }
    }
    ToCompat();
    if (!ParallelIdText(reinterpret_cast<const uint8_t*>(reply), got, text))
      return Failed(TULMEX_ERROR_INVALID_DATA, gone);
    return Result::Done();
  });
}

Result ParallelPort::Negotiate(uint64_t session, PortMode mode) {
  return OnClaim(session, [&](bool* gone) {
    // Asked afresh: a device that refused it once may take it now, and the reverse.
    ToCompat();
    return Enter(mode, gone);
  });
}

Result ParallelPort::Direction(uint64_t session, bool reverse) {
  return OnClaim(session, [&](bool* gone) {
    // Turning needs ECP mode, so a client that sets a direction after a device ID read gets it
    // negotiated again here.
    Result result = Enter(PortMode::kEcp, gone);
    return result.ok ? Turn(reverse, gone) : result;
  });
}

Result ParallelPort::Read(uint64_t session, const PortTransfer& how, uint8_t* out, DWORD size,
                          DWORD* got) {
  *got = 0;
  return OnClaim(session, [&](bool* gone) {
    Result result = Enter(how.mode, gone);
    if (result.ok && how.mode == PortMode::kEcp) result = Turn(true, gone);
    if (!result.ok) return result;
    SetTimeout(how.timeout_ms);
    const int flags = how.software ? F1284_SWE : 0;
    auto* buffer = reinterpret_cast<char*>(out);
    ssize_t n = 0;
    // One read of the port may give less than asked (a kernel buffer's worth); the reads go on
    // until the device has no more.
    while (*got < size) {
      n = how.mode == PortMode::kEcp
              ? ieee1284_ecp_read_data(port_, flags, buffer + *got, size - *got)
              : ieee1284_nibble_read(port_, 0, buffer + *got, size - *got);
      if (n <= 0) break;
      *got += static_cast<DWORD>(n);
    }
    if (*got == 0 && n < 0)
      return Failed(n == E1284_TIMEDOUT ? TULMEX_ERROR_SEM_TIMEOUT : TULMEX_ERROR_GEN_FAILURE,
                    gone);
    return Result::Done();
  });
}

Result ParallelPort::Write(uint64_t session, const PortTransfer& how, const uint8_t* in, DWORD size,
                           DWORD* sent) {
  *sent = 0;
  return OnClaim(session, [&](bool* gone) {
    Result result = Result::Done();
    if (how.mode == PortMode::kEcp) {
      result = Enter(PortMode::kEcp, gone);
      if (result.ok) result = Turn(false, gone);
    } else {
      ToCompat();  // the printer takes data in compatibility mode
    }
    if (!result.ok) return result;
    SetTimeout(how.timeout_ms);
    const int flags = how.software ? F1284_SWE : 0;
    const auto* buffer = reinterpret_cast<const char*>(in);
    ssize_t n = 0;
    while (*sent < size) {
      n = how.mode == PortMode::kEcp
              ? ieee1284_ecp_write_data(port_, flags, buffer + *sent, size - *sent)
              : ieee1284_compat_write(port_, 0, buffer + *sent, size - *sent);
      if (n <= 0) break;
      *sent += static_cast<DWORD>(n);
    }
    if (*sent < size)
      return Failed(n == E1284_TIMEDOUT ? TULMEX_ERROR_SEM_TIMEOUT : TULMEX_ERROR_GEN_FAILURE,
                    gone);
    return Result::Done();
  });
}

}  // namespace tmx::hw
