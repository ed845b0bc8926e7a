#include "hw/parport_paths.h"

#include <algorithm>
#include <cstring>

namespace tmx::hw {
namespace {

// Five DWORDs of four bytes, as in the arrays of GetTimeouts and SetTimeouts.
constexpr DWORD kTimeoutsSize = 20;

Result Copy(const std::string& bytes, uint8_t* out, DWORD out_size, DWORD* returned) {
  // A buffer shorter than the ID gets its first out_size bytes and the request still succeeds; no
  // terminating zero is added.
  const DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size(), out_size));
  std::copy_n(bytes.begin(), n, out);
  *returned = n;
  return Result::Done();
}

uint32_t Le32(const uint8_t* in) {
  // The top byte is made unsigned first, since 128 or more shifted left by 24 does not fit a
  // signed int.
  return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

Result ParportPath::Opened(uint32_t handle) {
  uint64_t session = 0;
  // This can wait up to claim_timeout_ms, so it comes before mu_ is taken; a failed claim leaves
  // the handles and settings as they were.
  const Result claimed = port_->Acquire(config_.claim_timeout_ms, &session);
  if (!claimed.ok) return claimed;
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before the insert below, which makes the map non-empty.
  if (sessions_.empty()) settings_ = Settings{};
  sessions_[handle] = session;
  newest_ = session;
  return Result::Done();
}

void ParportPath::Closed(uint32_t handle) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = sessions_.find(handle);
    // A handle that is unknown or already closed releases nothing, so its claim is not given back
    // twice.
    if (it == sessions_.end()) return;
    session = it->second;
    sessions_.erase(it);
  }
  port_->Release(session);
}

uint64_t ParportPath::Session() {
  std::lock_guard<std::mutex> lock(mu_);
  // Handles opened during one claim share its number, so closing the newest leaves transfers for
  // the others working. A number whose claim has ended is refused by the port.
  return newest_;
}

PortTransfer ParportPath::TransferOf(bool read, DWORD size) {
  // The settings are copied under the lock, so a transfer keeps the mode it began with even if
  // another thread changes it.
  std::lock_guard<std::mutex> lock(mu_);
  PortTransfer how;
  how.mode = settings_.mode;
  how.software = settings_.software;
  how.timeout_ms = TransferTimeoutMs(settings_.timeouts, read, size, config_.transfer_timeout_ms);
  return how;
}

Result ParportPath::ControlOn(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size,
                              uint8_t* out, DWORD out_size, DWORD* returned) {
  *returned = 0;
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = sessions_.find(handle);
    if (it == sessions_.end()) return Result::Fail(TULMEX_ERROR_INVALID_HANDLE);
    session = it->second;
  }
  if (kind_ == kEcpDriver) return EcpControl(session, code, in, in_size, out, out_size, returned);
  if (code != kLptDeviceIdCode) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  std::string id;
  const Result read = port_->DeviceId(session, config_.transfer_timeout_ms, &id);
  return read.ok ? Copy(id, out, out_size, returned) : read;
}

Result ParportPath::EcpControl(uint64_t session, DWORD code, const uint8_t* in, DWORD in_size,
                               uint8_t* out, DWORD out_size, DWORD* returned) {
  switch (code) {
    case kEcpSetMode: {
      const auto mode = in_size == 1 ? ModeOfRequest(in[0]) : std::nullopt;
      if (!mode) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
      const Result negotiated = port_->Negotiate(session, *mode);
      if (negotiated.ok) {
        std::lock_guard<std::mutex> lock(mu_);
        settings_.mode = *mode;
      }
      return negotiated;
    }
    case kEcpSetMethod: {
      const auto software = in_size == 1 ? SoftwareOfMethod(in[0]) : std::nullopt;
      if (!software) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
      // The port refuses the method it cannot do.
      if (!(*software ? port_->SoftwareEcp() : port_->HardwareEcp()))
        return Result::Fail(TULMEX_ERROR_GEN_FAILURE);
      std::lock_guard<std::mutex> lock(mu_);
      settings_.software = *software;
      return Result::Done();
    }
    case kEcpSetDirection: {
      const auto reverse = in_size == 4 ? ReverseOfDirection(Le32(in)) : std::nullopt;
      if (!reverse) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
      PortMode mode;
      {
        std::lock_guard<std::mutex> lock(mu_);
        mode = settings_.mode;
      }
      // In nibble mode each transfer has its own direction: nothing to turn around.
      return mode == PortMode::kEcp ? port_->Direction(session, *reverse) : Result::Done();
    }
    case kParQueryDeviceIdSize: {
      if (out_size < 4) return Result::Fail(TULMEX_ERROR_INSUFFICIENT_BUFFER);
      std::string id;
      const Result read = port_->DeviceId(session, config_.transfer_timeout_ms, &id);
      if (!read.ok) return read;
      const auto size = static_cast<int32_t>(id.size());
      std::memcpy(out, &size, 4);
      *returned = 4;
      std::lock_guard<std::mutex> lock(mu_);
      settings_.sized_id = std::move(id);
      return Result::Done();
    }
    case kParQueryDeviceId: {
      std::optional<std::string> id;
      {
        std::lock_guard<std::mutex> lock(mu_);
        id.swap(settings_.sized_id);
      }
      // The text the size was told of, so that size and text agree; else a read of its own.
      if (!id) {
        id.emplace();
        const Result read = port_->DeviceId(session, config_.transfer_timeout_ms, &*id);
        if (!read.ok) return read;
      }
      return Copy(*id, out, out_size, returned);
    }
    case kSerialGetTimeouts: {
      if (out_size < kTimeoutsSize) return Result::Fail(TULMEX_ERROR_INSUFFICIENT_BUFFER);
      std::lock_guard<std::mutex> lock(mu_);
      std::memcpy(out, settings_.timeouts.values, kTimeoutsSize);
      *returned = kTimeoutsSize;
      return Result::Done();
    }
    case kSerialSetTimeouts: {
      if (in_size != kTimeoutsSize) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
      std::lock_guard<std::mutex> lock(mu_);
      std::memcpy(settings_.timeouts.values, in, kTimeoutsSize);
      return Result::Done();
    }
    default:
      return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  }
}

Result ParportPath::Read(uint8_t* out, DWORD size, DWORD* transferred) {
  *transferred = 0;
  // An empty read succeeds without looking at the claim, even when that has ended.
  if (size == 0) return Result::Done();
  return port_->Read(Session(), TransferOf(true, size), out, size, transferred);
}

Result ParportPath::Write(const uint8_t* in, DWORD size, DWORD* transferred) {
  *transferred = 0;
  if (size == 0) return Result::Done();
  return port_->Write(Session(), TransferOf(false, size), in, size, transferred);
}

Result ParportPath::GetTimeouts(DWORD (&timeouts)[5]) {
  if (kind_ != kLpt) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  std::lock_guard<std::mutex> lock(mu_);
  std::memcpy(timeouts, settings_.timeouts.values, sizeof timeouts);
  return Result::Done();
}

Result ParportPath::SetTimeouts(const DWORD (&timeouts)[5]) {
  if (kind_ != kLpt) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  std::lock_guard<std::mutex> lock(mu_);
  std::memcpy(settings_.timeouts.values, timeouts, sizeof timeouts);
  return Result::Done();
}

void ServeParallelPort(devhost::Machine& machine, const std::shared_ptr<ParallelPort>& port,
                       const HostConfig& config) {
  port->OnGone([&machine] {
    // Handles opened before are on a port that went away; new opens find it again once back.
    for (const char* path : {kLptPath, kEcpPath}) {
      machine.Unplug(path);
      machine.Plug(path);
    }
  });
  machine.AddDevice(kLptPath, std::make_shared<ParportPath>(port, ParportPath::kLpt, config));
  machine.AddDevice(kEcpPath, std::make_shared<ParportPath>(port, ParportPath::kEcpDriver, config));
  // Without its device ID: reading it would claim the port from a client's job.
  machine.AddLister([] {
    return std::vector<devhost::ListedDevice>{{devhost::Transport::kParallel, 0, 0, kLptPath, ""},
                                              {devhost::Transport::kParallel, 0, 0, kEcpPath, ""}};
  });
}

}  // namespace tmx::hw
