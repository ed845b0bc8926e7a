#include "parport_model.h"

#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testbed {

namespace {

// The status lines of an idle, selected printer with no error: nBusy high (not busy), nAck
// high, Select high, nFault high.
constexpr uint8_t kIdleStatus = 0xD8;

bool Reverse(int mode) {
  const int base = mode & ~IEEE1284_DEVICEID;
  return base == IEEE1284_MODE_NIBBLE || base == IEEE1284_MODE_BYTE ||
         (base & IEEE1284_MODE_ECP) != 0 || (base & IEEE1284_MODE_EPP) != 0;
}

}  // namespace

std::string ModeName(int mode) {
  std::string name;
  const int base = mode & ~IEEE1284_DEVICEID;
  if (base == IEEE1284_MODE_COMPAT) {
    name = "compat";
  } else if (base == IEEE1284_MODE_NIBBLE) {
    name = "nibble";
  } else if (base == IEEE1284_MODE_BYTE) {
    name = "byte";
  } else if (base == IEEE1284_MODE_ECPRLE) {
    name = "ecprle";
  } else if ((base & IEEE1284_MODE_ECP) != 0) {
    name = "ecp";
  } else if ((base & IEEE1284_MODE_EPP) != 0) {
    name = "epp";
  } else {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(base));
    name = text;
  }
  return (mode & IEEE1284_DEVICEID) != 0 ? name + "|id" : name;
}

ParportModel::ParportModel(ParportSettings settings)
    : ModelControls(std::move(settings), kParportFaults) {}

int ParportModel::Claim(const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  if (owner_ == owner) return EINVAL;
  if (owner_ != nullptr || FaultLocked("busy")) return EAGAIN;
  owner_ = owner;
  log_.Add("claim");
  return 0;
}

int ParportModel::Release(const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  if (owner_ != owner) return EINVAL;
  // The mode the port is left in tells whether the client put it back to compatibility mode.
  log_.Add("release " + ModeName(negotiated_));
  owner_ = nullptr;
  exclusive_ = false;
  return 0;
}

bool ParportModel::Forget(const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  if (owner_ != owner) return false;
  log_.Add("release " + ModeName(negotiated_) + " (closed)");
  owner_ = nullptr;
  exclusive_ = false;
  // The kernel negotiates back to compatibility mode when the port is let go on close.
  negotiated_ = mode_ = IEEE1284_MODE_COMPAT;
  return true;
}

bool ParportModel::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return owner_ != nullptr || FaultLocked("busy");
}

int ParportModel::NegotiateLocked(int mode) {
  log_.Add("negotiate " + ModeName(mode));
  // Every mode starts forward, as the kernel turns the data lines forward on a negotiation.
  direction_ = 0;
  if (mode == IEEE1284_MODE_COMPAT) {
    negotiated_ = mode_ = mode;
    return 0;
  }
  const int base = mode & ~IEEE1284_DEVICEID;
  const bool known = base == IEEE1284_MODE_NIBBLE || base == IEEE1284_MODE_BYTE ||
                     base == IEEE1284_MODE_ECP || base == IEEE1284_MODE_ECPRLE ||
                     base == IEEE1284_MODE_EPP;
  if (!known || FaultLocked("refuse")) {
    log_.Count("negotiations-refused");
    // The peripheral did not take the mode: the port stays in compatibility mode.
    negotiated_ = mode_ = IEEE1284_MODE_COMPAT;
    return EIO;
  }
  negotiated_ = mode_ = mode;
  id_offset_ = 0;
  return 0;
}

int ParportModel::Request(const void* owner, unsigned long request, void* value) {
  std::lock_guard<std::mutex> lock(mu_);
  int number = 0;
  uint8_t byte = 0;
  if (_IOC_DIR(request) & _IOC_WRITE) {
    if (_IOC_SIZE(request) == sizeof(int)) std::memcpy(&number, value, sizeof number);
    if (_IOC_SIZE(request) == 1) byte = *static_cast<uint8_t*>(value);
  }
  auto put_int = [value](int v) { std::memcpy(value, &v, sizeof v); };
  // Requests that need no claim.
  switch (request) {
    case PPEXCL:
      if (owner_ == owner) return EINVAL;
      exclusive_ = true;
      return 0;
    case PPSETMODE:
      mode_ = number;
      log_.Add("mode " + ModeName(number));
      return 0;
    case PPGETMODE:
      put_int(mode_);
      return 0;
    case PPGETMODES: {
      const unsigned modes = PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE | PARPORT_MODE_EPP |
                             PARPORT_MODE_ECP | PARPORT_MODE_COMPAT;
      std::memcpy(value, &modes, sizeof modes);
      return 0;
    }
    case PPSETPHASE:
      phase_ = number;
      return 0;
    case PPGETPHASE:
      put_int(phase_);
      return 0;
    case PPSETFLAGS:
      flags_ = number & PP_FLAGMASK;
      return 0;
    case PPGETFLAGS:
      put_int(flags_);
      return 0;
    default:
      break;
  }
  if (owner_ != owner) return EINVAL;  // the port must be claimed first
  switch (request) {
    case PPNEGOT:
      return NegotiateLocked(number);
    case PPRSTATUS: {
      // In ECP mode PError answers nReverseRequest (nInit): high while the channel runs forward,
      // low once the peripheral has turned it around, as the direction changes wait for it.
      const bool ecp = (negotiated_ & IEEE1284_MODE_ECP) != 0;
      const bool forward = (control_ & PARPORT_CONTROL_INIT) != 0;
      *static_cast<uint8_t*>(value) =
          static_cast<uint8_t>(kIdleStatus | (ecp && forward ? PARPORT_STATUS_PAPEROUT : 0));
      return 0;
    }
    case PPRDATA:
      *static_cast<uint8_t*>(value) = data_;
      return 0;
    case PPWDATA:
      data_ = byte;
      return 0;
    case PPRCONTROL:
      *static_cast<uint8_t*>(value) = control_;
      return 0;
    case PPWCONTROL:
      control_ = byte;
      return 0;
    case PPFCONTROL: {
      ppdev_frob_struct frob{};
      std::memcpy(&frob, value, sizeof frob);
      control_ = static_cast<uint8_t>((control_ & ~frob.mask) ^ frob.val);
      return 0;
    }
    case PPDATADIR:
      if (number != direction_) log_.Add(number != 0 ? "data reverse" : "data forward");
      direction_ = number;
      return 0;
    case PPSETTIME:
      std::memcpy(&timeout_, value, sizeof timeout_);
      log_.Add("timeout " + std::to_string(timeout_.tv_sec) + "." +
               std::to_string(timeout_.tv_usec / 1000));
      return 0;
    case PPGETTIME:
      std::memcpy(value, &timeout_, sizeof timeout_);
      return 0;
    case PPCLRIRQ:
      put_int(0);
      return 0;
    case PPWCTLONIRQ:
    case PPYIELD:
      return 0;
    default: {
      log_.Add("unknown-ioctl " + std::to_string(request));
      return ENOTTY;
    }
  }
}

int ParportModel::Read(const void* owner, size_t room, std::string* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out->clear();
  if (owner_ != owner) return EINVAL;
  if (!Reverse(mode_)) return EINVAL;  // no reverse channel in compatibility mode
  if ((negotiated_ & IEEE1284_DEVICEID) != 0) {
    IdFraming framing = settings_.framing;
    if (FaultLocked("endless-id")) framing = IdFraming::kEndless;
    if (FaultLocked("bad-id")) framing = IdFraming::kBadLength;
    const std::string sent = FrameDeviceId(settings_.device_id, framing, id_offset_ + room);
    if (sent.size() > id_offset_) *out = sent.substr(id_offset_);
    id_offset_ += out->size();
    log_.Add("read-id " + std::to_string(out->size()));
    log_.Count("id-bytes", out->size());
    return 0;
  }
  // Written data comes back first; with none waiting, the device answers its status.
  if (!queued_.empty()) {
    *out = queued_.substr(0, room);
    queued_.erase(0, out->size());
  } else {
    *out = settings_.status_reply.substr(0, room);
    log_.Count("status-reads");
  }
  log_.Add("read " + std::to_string(out->size()) + " " + Hex(*out));
  log_.Count("bytes-in", out->size());
  return 0;
}

int ParportModel::Write(const void* owner, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (owner_ != owner) return EINVAL;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  log_.Add("write " + ModeName(mode_) + " " + std::to_string(size) + " " + Hex(bytes));
  log_.Count("bytes-out", size);
  if (queued_.size() + size <= kMaxQueued) queued_ += bytes;
  return 0;
}

void ParportModel::Unplugged() {
  std::lock_guard<std::mutex> lock(mu_);
  owner_ = nullptr;
  exclusive_ = false;
  negotiated_ = mode_ = IEEE1284_MODE_COMPAT;
  queued_.clear();
}

}  // namespace testbed
